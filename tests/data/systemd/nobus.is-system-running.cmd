as_nobody systemctl is-system-running
