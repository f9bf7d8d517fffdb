"""A send function in place of a base driver's ``HttpBaseDriver._sendRcv``,
for the request layers that are handed one.

``SendStandIn(*answers)``: each call takes the next answer (the body text
the base driver would return; an exception instance is raised instead),
the last one again once they run out; ``calls`` holds each call as
``(address, adr, body, stat, auth, noLock, timeout, req)``.
"""


class SendStandIn:
    def __init__(self, *answers):
        self.answers = list(answers) or [""]
        self.calls = []

    def __call__(self, address, adr, data, stat=None, auth=None, noLock=False, timeout=0,
                 wait=0, req=None):
        self.calls.append((address, adr, data, stat, auth, noLock, timeout, req))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer
