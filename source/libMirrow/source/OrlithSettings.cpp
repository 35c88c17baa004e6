// Tracker settings.
