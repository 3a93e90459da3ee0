// ordtab: implementation follows.
