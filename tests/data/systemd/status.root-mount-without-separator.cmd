systemctl status --no-pager -l -.mount
