systemctl status --no-pager -l -- tamro-fail.service
