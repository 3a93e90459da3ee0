// chron: implementation follows.
