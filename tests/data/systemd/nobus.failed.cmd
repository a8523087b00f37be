as_nobody systemctl --failed --plain --no-legend
