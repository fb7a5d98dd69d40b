"""The model of one load through the door: what it found (``load``), what
the source said beside it (``notes``), what ``oxa info`` prints
(``structure``), the memory budget (``budget``) and ``Animation``
(``animation``)."""
