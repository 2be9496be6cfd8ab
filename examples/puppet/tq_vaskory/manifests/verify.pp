# @summary Closes the loop: the run waits, bounded, until the service shows
#   the digest of exactly the files installed with a successful load, and
#   fails otherwise.
#
# This catches what no check before the reload can: a reload that never
# reached the service, a service that died applying the files, a file its
# user cannot read, a fragment on the host that Puppet did not write. It is
# also what waits for the load on systemd 252, where `systemctl reload`
# returns once the signal is sent; systemd 253 and later return once the
# outcome is published, and the first scrape then settles it. No
# resource type waits on a service's own report, hence the execs: one after a
# change, one on every run whose `unless` scrapes once, so a converged host
# makes no change.
#
# A reload leaves the old listener in place when listen_addr changed
# (vaskory_config_pending_restart 1): the checker then says so, or restarts
# the service when allow_restart is set.
#
# @api private
class tq_vaskory::verify {
  $listen = $tq_vaskory::combined['listen_addr']
  $host = $listen.regsubst(/:[^:]*\z/, '')
  $port = $listen.regsubst(/\A.*:/, '')
  $local_host = $host ? {
    /\A(0\.0\.0\.0)?\z/ => '127.0.0.1',
    '[::]'              => '[::1]',
    default             => $host,
  }
  $url = $tq_vaskory::metrics_url.lest || { "http://${local_host}:${port}/metrics" }

  # Where the service answered before this run: it keeps that listener
  # until restarted.
  $running = $facts.dig('tq_vaskory', 'url')
  $urls = unique([$url, $running].filter |$u| { $u =~ NotUndef })

  if $facts.dig('tq_vaskory', 'pending_restart') and !$tq_vaskory::allow_restart {
    warning("tq-vaskory needs a restart: its listen_addr changed (vaskory_config_pending_restart 1). \
Restart it, or set allow_restart.")
  }

  $restart = $tq_vaskory::allow_restart ? {
    true    => ['--restart-command', $tq_vaskory::restart_command],
    default => [],
  }
  $args = [
    '--expect', $tq_vaskory::expected_sha256,
    '--timeout', String($tq_vaskory::verify_timeout),
    '--conf-d', "${tq_vaskory::config_dir}/conf.d",
    '--managed', $tq_vaskory::fragment_names.join(','),
  ] + $urls.map |$u| { ['--url', $u] }.flatten + $restart

  file { $tq_vaskory::checker:
    ensure => file,
    owner  => $tq_vaskory::owner,
    group  => $tq_vaskory::group,
    mode   => '0755',
    source => 'puppet:///modules/tq_vaskory/converged.rb',
  }

  $common = {
    path      => ['/usr/bin', '/bin', '/opt/puppetlabs/puppet/bin'],
    logoutput => true,
    # Two waits at most: for the reload, and for a restart.
    timeout   => 2 * $tq_vaskory::verify_timeout + 30,
    require   => File[$tq_vaskory::checker],
  }

  # After a change: wait for the service and say what it runs.
  exec { 'tq-vaskory runs the installed files':
    command     => [$tq_vaskory::checker] + $args,
    refreshonly => true,
    subscribe   => [Class['tq_vaskory::config'], Class['tq_vaskory::service']],
    *           => $common,
  }

  # Every run: one scrape, and the same wait only when the host no longer
  # runs the files (or never did, after a failed run).
  exec { 'tq-vaskory still runs the installed files':
    command => [$tq_vaskory::checker] + $args,
    unless  => [[$tq_vaskory::checker, '--once'] + $args],
    *       => $common + { require => [File[$tq_vaskory::checker], Exec['tq-vaskory runs the installed files']] },
  }
}
