"""Host constants (stand-in): DelonghiState. Values are the host's choice."""


class DelonghiState:
    READY = 0
    NOT_READY = 1
    ERR_POLLUTION = 2
    BREWING = 3
    ERR_POWERED_OFF = 4
    ERR_OPENED_WATER_TANK = 5
    ERR_EMPTY_WATER = 6
    ERR_FULL_GROUNDS = 7
    ERR_OPENED_GROUNDS_CONTAINER = 8
    ERR_EMPTY_COFFEE_BEANS = 9
