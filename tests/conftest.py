"""Shared pytest set-up: the fake front end and fake drivers live in
tests/fakes and are imported as the package ``fakes``."""
