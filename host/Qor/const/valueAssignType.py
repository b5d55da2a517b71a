"""Host constants (stand-in): ValueAssignType. Values are the host's choice."""


class ValueAssignType:
    INPUT = 'input'
    VAR = 'var'
