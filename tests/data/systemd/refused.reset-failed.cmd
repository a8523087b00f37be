as_nobody systemctl reset-failed
