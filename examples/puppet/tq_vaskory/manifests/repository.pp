# @summary The signed repository as the package's source: on Debian-family
#   hosts its keyring and a deb822 source that trusts it alone (Signed-By),
#   on RedHat-family hosts a .repo checking the packages' and the metadata's
#   signatures with its armoured key.
#
# apt's provider installs what the lists already hold, so they are refreshed
# (this source's alone) when the definition changes, and on every run when
# package_ensure is latest, which then shows as a change. dnf refreshes its
# metadata itself.
#
# @api private
class tq_vaskory::repository {
  $url = $tq_vaskory::repo_url

  File {
    owner => $tq_vaskory::owner,
    group => $tq_vaskory::group,
    mode  => '0644',
  }

  case $facts['os']['family'] {
    'Debian': {
      $keyring = $tq_vaskory::repo_key_file.lest || { '/usr/share/keyrings/tq-vaskory-archive-keyring.gpg' }
      $sources = $tq_vaskory::repo_file.lest || { '/etc/apt/sources.list.d/tq-vaskory.sources' }
      file { $keyring:
        ensure => file,
        source => $tq_vaskory::repo_key_source.lest || { "${url}/tq-vaskory-archive-keyring.gpg" },
      }
      file { $sources:
        ensure  => file,
        content => @("SOURCES"),
          Types: deb
          URIs: ${url}/apt
          Suites: stable
          Components: main
          Signed-By: ${keyring}
          | SOURCES
      }
      exec { 'refresh the lists of the tq-vaskory source':
        command     => ['/usr/bin/apt-get', 'update', '-o', "Dir::Etc::sourcelist=${sources}",
                        '-o', 'Dir::Etc::sourceparts=-', '-o', 'APT::Get::List-Cleanup=0'],
        refreshonly => $tq_vaskory::package_ensure != 'latest',
        subscribe   => [File[$keyring], File[$sources]],
        logoutput   => on_failure,
      }
    }
    'RedHat': {
      $key = $tq_vaskory::repo_key_file.lest || { '/etc/pki/rpm-gpg/RPM-GPG-KEY-tq-vaskory' }
      file { $key:
        ensure => file,
        source => $tq_vaskory::repo_key_source.lest || { "${url}/tq-vaskory-archive-key.asc" },
      }
      file { $tq_vaskory::repo_file.lest || { '/etc/yum.repos.d/tq-vaskory.repo' }:
        ensure  => file,
        content => @("REPO"/$),
          [tq-vaskory]
          name=tq-vaskory
          baseurl=${url}/rpm/\$basearch
          enabled=1
          gpgcheck=1
          repo_gpgcheck=1
          gpgkey=file://${key}
          | REPO
        require => File[$key],
      }
    }
    default: {
      fail("tq-vaskory's repositories are for the Debian and RedHat families, not ${facts['os']['family']}")
    }
  }
}
