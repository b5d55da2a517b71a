"""Host constants (stand-in): Operator. Values are the host's choice."""


class Operator:
    EQUAL = '=='
    NOT_EQUAL = '!='
    BIG = '>'
    BIG_OR_EQUAL = '>='
    SMALL = '<'
    SMALL_OR_EQUAL = '<='
