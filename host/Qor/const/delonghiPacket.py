"""Host constants (stand-in): DelonghiPacket. Values are the host's choice."""


class DelonghiPacket:
    REQ_WAKE_UP = '0d07840f0257f1'
    REQ_DELONGHI_STATE = '0d0575f0c4d5'
    RESPONSE_BREW_CMD = 'd00783f0'
