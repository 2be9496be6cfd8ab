# @summary The package.
#
# A new executable takes effect only when the service restarts, which this
# module leaves to the operator (or the package's maintainer scripts).
#
# @api private
class tq_vaskory::install {
  if $tq_vaskory::manage_package {
    package { $tq_vaskory::package_name:
      ensure => $tq_vaskory::package_ensure,
    }
  }
}
