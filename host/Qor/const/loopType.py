"""Host constants (stand-in): LoopType. Values are the host's choice."""


class LoopType:
    COUNT = 'count'
    VAR = 'var'
    ALWAYS = 'always'
