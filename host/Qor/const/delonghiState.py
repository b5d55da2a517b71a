"""Host constants (stand-in): DelonghiState. Values are the host's choice."""


class DelonghiState:
    READY = 0
    NOT_READY = 1
    ERR_POLLUTION = 2
