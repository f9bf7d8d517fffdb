"""Driver layer of the IO-Link communication library.

The four extension modules load in a fixed order: ``Brandolt`` (errors,
logging, statistics, registry, records, utilities), ``_KorvaneBase`` (driver
framework and transports), ``_Pellune`` (simulator) and ``_Korvane`` (vendor
drivers). Each imports the ones below it.
"""
