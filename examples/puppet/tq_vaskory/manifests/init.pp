# @summary Installs tq-vaskory, checks and installs its configuration, reloads
#   it, and waits until the host runs exactly the files installed.
#
# The main file and every fragment are rendered from typed settings. Before
# any live file changes, each of them alone and their combination (the keys
# the service will load, the last file naming a key winning) pass
# `tq-vaskory -check-config`; a change then reloads the service, and the run
# waits until its /metrics shows the digest of the installed files with a
# successful load.
#
# @example A cohort with a rollout fragment
#   class { 'tq_vaskory':
#     cohort         => 'web',
#     generation     => 12,
#     march_interval => 60,
#     fragments      => { '50-rollout.yml' => { 'generation' => 13 } },
#   }
#
# @param march_interval Heartbeat period in seconds (1..3600); undef leaves
#   the key out, so the service's default applies. So for every key below.
# @param generation Operator-chosen generation number.
# @param cohort Group name.
# @param log_level One of debug, info, warn, error.
# @param listen_addr host:port of the metrics endpoint. A change takes effect
#   only on a restart; see allow_restart.
# @param blocker Halts the heartbeat while the service stays up.
# @param oh_no Makes the service exit when it applies the configuration; a
#   combination that sets it is refused unless allow_oh_no is true.
# @param fragments conf.d drop-ins: file name (ending in .yml) => settings.
# @param purge_fragments Remove conf.d/*.yml files this module did not write.
#   Left alone they are loaded too, so the host then does not run exactly
#   what Puppet installed and the closed loop fails, naming them.
# @param allow_oh_no Let a combination set oh_no.
# @param allow_restart Restart the service when a reload left it waiting for
#   one (vaskory_config_pending_restart 1, after a listen_addr change).
# @param binary The executable that checks candidates.
# @param config_dir Where the main file is; conf.d is beside it.
# @param candidate_dir Where each candidate file and their combination are
#   checked before any live file changes; wholly owned by this module.
# @param owner Owner of the files.
# @param group Group of the files.
# @param manage_package Install the package.
# @param package_name The package.
# @param package_ensure Its ensure value: latest upgrades on every run.
# @param repo_url Install from the signed repository at this URL (the
#   directory holding apt/ and rpm/) instead of whatever source the host has:
#   see tq_vaskory::repository.
# @param repo_key_source Where the repository's key comes from (default: the
#   one published beside the repository). A source of your own, such as a
#   puppet:/// URL, pins the key rather than trusting the server for it.
# @param repo_key_file Where the key is installed (default: the family's
#   place, /usr/share/keyrings or /etc/pki/rpm-gpg).
# @param repo_file The source or .repo file (default: in
#   /etc/apt/sources.list.d or /etc/yum.repos.d).
# @param manage_service Keep the service enabled and running. When false the
#   service is only reloaded on changes.
# @param service_name The systemd unit.
# @param service_provider The service provider (default: the platform's).
# @param service_status A status command, for providers that need one.
# @param reload_command What a configuration change runs.
# @param restart_command What allow_restart runs.
# @param metrics_url Where the closed loop reads the service, from the host
#   (default: the installed listen_addr's port on the loopback address).
# @param verify_timeout How long the closed loop waits, in seconds.
# @param checker Where the closed loop's checker is installed.
class tq_vaskory (
  Optional[Integer] $march_interval = undef,
  Optional[Integer] $generation = undef,
  Optional[String] $cohort = undef,
  Optional[String] $log_level = undef,
  String $listen_addr = '0.0.0.0:8903',
  Optional[Boolean] $blocker = undef,
  Optional[Boolean] $oh_no = undef,
  Tq_vaskory::Fragments $fragments = {},
  Boolean $purge_fragments = false,
  Boolean $allow_oh_no = false,
  Boolean $allow_restart = false,
  Tq_vaskory::Path $binary = '/usr/bin/tq-vaskory',
  Tq_vaskory::Path $config_dir = '/etc/tq-vaskory',
  Tq_vaskory::Path $candidate_dir = '/var/lib/tq-vaskory-candidate',
  String[1] $owner = 'root',
  String[1] $group = 'root',
  Boolean $manage_package = true,
  String[1] $package_name = 'tq-vaskory',
  String[1] $package_ensure = 'installed',
  Optional[String[1]] $repo_url = undef,
  Optional[String[1]] $repo_key_source = undef,
  Optional[Tq_vaskory::Path] $repo_key_file = undef,
  Optional[Tq_vaskory::Path] $repo_file = undef,
  Boolean $manage_service = true,
  String[1] $service_name = 'tq-vaskory',
  Optional[String[1]] $service_provider = undef,
  Optional[String[1]] $service_status = undef,
  String[1] $reload_command = "/bin/systemctl reload ${service_name}",
  String[1] $restart_command = "/bin/systemctl restart ${service_name}",
  Optional[String[1]] $metrics_url = undef,
  Integer[1] $verify_timeout = 30,
  Tq_vaskory::Path $checker = '/usr/local/sbin/tq-vaskory-converged',
) {
  $main = {
    'march_interval' => $march_interval,
    'generation'     => $generation,
    'cohort'         => $cohort,
    'log_level'      => $log_level,
    'listen_addr'    => $listen_addr,
    'blocker'        => $blocker,
    'oh_no'          => $oh_no,
  }.filter |$key, $value| { $value =~ NotUndef }

  # The service applies fragments in byte order of their names over the main
  # file, the last file naming a key winning.
  $fragment_names = $fragments.keys.sort
  $combined = $fragment_names.reduce($main) |$memo, $name| { $memo + $fragments[$name] }

  if $combined['oh_no'] and !$allow_oh_no {
    fail('oh_no would end tq-vaskory on reload: set allow_oh_no to roll it')
  }

  # What checks a staged and a live file alike.
  $check = "${shellquote($binary)} -check-config %"
  $managed = '# Managed by Puppet (module tq_vaskory): local changes are overwritten.'
  $main_text = epp('tq_vaskory/settings.yml.epp', { 'settings' => $main, 'header' => $managed })
  $fragment_texts = Hash($fragment_names.map |$name| {
    [$name, epp('tq_vaskory/settings.yml.epp', { 'settings' => $fragments[$name], 'header' => $managed })]
  })

  # config_sha256 by the service's rule: SHA-256 of the main file's bytes,
  # then each fragment's base name and bytes in load order; 12 hex digits.
  $expected_sha256 = sha256(
    ([$main_text] + $fragment_names.map |$name| { "${name}${fragment_texts[$name]}" }).join
  )[0, 12]

  if $repo_url {
    contain tq_vaskory::repository
    Class['tq_vaskory::repository'] -> Class['tq_vaskory::install']
  }
  contain tq_vaskory::install
  contain tq_vaskory::candidate
  contain tq_vaskory::config
  contain tq_vaskory::service
  contain tq_vaskory::verify

  Class['tq_vaskory::install']
  -> Class['tq_vaskory::candidate']
  -> Class['tq_vaskory::config']
  -> Class['tq_vaskory::service']
  -> Class['tq_vaskory::verify']
}
