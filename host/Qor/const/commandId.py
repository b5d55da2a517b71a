"""Host constants (stand-in): CommandId. Values are the host's choice."""


class CommandId:
    ASSIGNMENT = 'Assignment'
    BOOKMARK = 'Bookmark'
    BREAK = 'Break'
    CALLFUNC = 'Callfunc'
    ELIF = 'Elif'
    ELSE = 'Else'
    IF = 'If'
    LOOP = 'Loop'
    READ = 'Read'
    TERMINATE = 'Terminate'
    WAIT = 'Wait'
    WRITE = 'Write'
