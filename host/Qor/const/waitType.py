"""Host constants (stand-in): WaitType. Values are the host's choice."""


class WaitType:
    TIME = 'time'
    CONDITION = 'condition'
