# @summary The live main file and conf.d fragments, each checked again as it
#   is installed; a change reloads the service.
#
# Puppet writes each file to a temporary name beside it and renames it into
# place, so a reload never reads a half-written file, and the temporary name
# does not end in .yml, so the service never takes it for a fragment.
#
# @api private
class tq_vaskory::config {
  $dir = $tq_vaskory::config_dir

  File {
    owner  => $tq_vaskory::owner,
    group  => $tq_vaskory::group,
    notify => Service[$tq_vaskory::service_name],
  }

  file { "${dir}/tq-vaskory.yml":
    ensure       => file,
    mode         => '0644',
    content      => $tq_vaskory::main_text,
    validate_cmd => $tq_vaskory::check,
  }

  file { "${dir}/conf.d":
    ensure => directory,
    mode   => '0755',
  }

  $tq_vaskory::fragment_texts.each |$name, $text| {
    file { "${dir}/conf.d/${name}":
      ensure       => file,
      mode         => '0644',
      content      => $text,
      validate_cmd => $tq_vaskory::check,
    }
  }

  if $tq_vaskory::purge_fragments {
    # Hidden names count: the service loads .x.yml too.
    tidy { "${dir}/conf.d":
      matches => ['*.yml'],
      recurse => 1,
      notify  => Service[$tq_vaskory::service_name],
    }
  }
}
