# @summary The service: running and enabled, reloaded (never restarted) when
#   its files change.
#
# @api private
class tq_vaskory::service {
  if $tq_vaskory::manage_service {
    $ensure = 'running'
    $enable = true
  } else {
    $ensure = undef
    $enable = undef
  }

  service { $tq_vaskory::service_name:
    ensure   => $ensure,
    enable   => $enable,
    provider => $tq_vaskory::service_provider,
    status   => $tq_vaskory::service_status,
    # Puppet restarts a service it notifies; this one reloads instead. A
    # reload applies every key but listen_addr, which waits for a restart
    # (see tq_vaskory::verify).
    restart  => $tq_vaskory::reload_command,
  }
}
