"""Host constants (stand-in): ZANCommKeyword. Values are the host's choice."""


class ZANCommKeyword:
    HUL_STR = '<HUL>'
    HUL_END = '</HUL>'
