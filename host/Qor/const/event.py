"""Host constants (stand-in): Event. Values are the host's choice."""


class Event:
    COMM_VAR_DISCONNECTED = 1
    COMM_VAR_FAILED_TO_CONNECT = 2
