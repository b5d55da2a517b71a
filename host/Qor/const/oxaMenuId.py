"""Host constants (stand-in): OXAMenuId. Values are the host's choice."""


class OXAMenuId:
    HOT_ESPRESSO = 1
    HOT_AMERICANO = 2
    ICE_AMERICANO = 3
    BEER = 4
