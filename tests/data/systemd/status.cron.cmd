systemctl status --no-pager -l -- cron
