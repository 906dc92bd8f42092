# Scheduled tasks of the smart controller: none by default.
