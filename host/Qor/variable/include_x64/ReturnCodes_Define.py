"""Result codes of the simulated motion library.

Every command answers one of these codes (alone, or first in a pair with a
value); FMM_OK is success, every other code a failure.
"""

FMM_OK = 0
# The board id has no open connection (never connected, or closed).
FMM_BOARD_NOT_CONNECTED = 1
# An argument is out of the board's range (board id, velocity, parameter number).
FMM_BAD_ARGUMENT = 2
# The board refuses the command in its present state (servo off, alarm).
FMM_COMMAND_REFUSED = 3
# The board did not answer in time.
FMM_NO_REPLY = 4

CODE_NAMES = {
    FMM_OK: "FMM_OK",
    FMM_BOARD_NOT_CONNECTED: "FMM_BOARD_NOT_CONNECTED",
    FMM_BAD_ARGUMENT: "FMM_BAD_ARGUMENT",
    FMM_COMMAND_REFUSED: "FMM_COMMAND_REFUSED",
    FMM_NO_REPLY: "FMM_NO_REPLY",
}
