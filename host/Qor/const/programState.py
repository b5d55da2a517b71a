"""Host constants (stand-in): ProgramState. Values are the host's choice."""


class ProgramState:
    PLAY = 'play'
    PAUSE = 'pause'
    STOP = 'stop'
