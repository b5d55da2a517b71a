"""Host constants (stand-in): MathOperatorType. Values are the host's choice."""


class MathOperatorType:
    PLUS = '+'
    MINUS = '-'
    MULTIPLY = '*'
    DIVIDE = '/'
    REMAIN = '%'
