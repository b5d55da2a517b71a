"""Host stand-in: the shared flag record, used as a class."""


class MainData:
    isRunningZANProgram = False
    isPausedZANProgram = False
    isTerminatedFOBProcess = False
