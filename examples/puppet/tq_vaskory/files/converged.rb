#!/usr/bin/env ruby
# frozen_string_literal: true

# Closes the loop after Puppet installed tq-vaskory's files: waits, bounded,
# until the service's /metrics shows config_sha256 EXPECTED with
# vaskory_config_load_success 1, and fails with what it shows instead.
#
#   converged --expect SHA --url URL [--url URL...] --timeout SECONDS
#             --conf-d DIR --managed NAME,... [--restart-command CMD] [--once]
#
# The first URL is where the installed files say the service listens; any
# other is where it was found before (it keeps its listener until restarted).
# When the service shows vaskory_config_pending_restart 1, it runs
# --restart-command if given and waits for the new listener; otherwise it
# says that a restart is needed. --once scrapes once and exits 0 only when
# nothing is left to do: Puppet's `unless`.

require 'net/http'
require 'optparse'
require 'uri'

Scrape = Struct.new(:url, :sha, :success, :pending, :error) do
  def runs?(expected)
    error.nil? && sha == expected && success == '1'
  end

  def pending?
    pending == '1'
  end

  def shows
    return "#{url} could not be scraped (#{error})" if error

    "it shows config_sha256 #{sha || 'none'} with vaskory_config_load_success #{success || 'none'}"
  end
end

def scrape(url)
  uri = URI(url)
  http = Net::HTTP.new(uri.host, uri.port, nil) # never through a proxy
  http.open_timeout = 2
  http.read_timeout = 5
  response = http.request_get(uri.request_uri)
  return Scrape.new(url, nil, nil, nil, "status #{response.code}") unless response.code == '200'

  body = response.body
  Scrape.new(url, body[/config_sha256="([0-9a-f]*)"/, 1],
             body[/^vaskory_config_load_success (\S+)$/, 1],
             body[/^vaskory_config_pending_restart (\S+)$/, 1], nil)
rescue StandardError => e
  Scrape.new(url, nil, nil, nil, e.message)
end

# The first scrape of any URL that the block accepts, or the most telling
# failure once the time is up: an answer beats no answer.
def wait_for(urls, timeout, &accept)
  deadline = Time.now + timeout
  loop do
    seen = urls.map { |url| scrape(url) }
    hit = seen.find(&accept)
    return [hit, nil] if hit
    return [nil, seen.find { |s| s.error.nil? } || seen.first] if Time.now >= deadline

    sleep 0.2
  end
end

def strays(opts)
  Dir.glob('*.yml', File::FNM_DOTMATCH, base: opts[:conf_d]).sort - opts[:managed]
end

def fail_with(opts, what, seen)
  msg = "tq-vaskory does not run the configuration Puppet installed: expected config_sha256 " \
        "#{opts[:expect]} with vaskory_config_load_success 1 within #{opts[:timeout]} s#{what}, " \
        "but #{seen.shows}."
  extra = strays(opts)
  unless extra.empty?
    msg += " #{opts[:conf_d]} also holds fragments Puppet did not write (#{extra.join(', ')}): " \
           'the service loads them too; purge_fragments removes them.'
  end
  puts "#{msg} Look for \"config load failed\" in its log (journalctl -u tq-vaskory)."
  exit 1
end

def parse(argv)
  opts = { urls: [], managed: [], timeout: 30 }
  OptionParser.new do |o|
    o.on('--expect SHA') { |v| opts[:expect] = v }
    o.on('--url URL') { |v| opts[:urls] << v }
    o.on('--timeout SECONDS', Integer) { |v| opts[:timeout] = v }
    o.on('--conf-d DIR') { |v| opts[:conf_d] = v }
    o.on('--managed NAMES', Array) { |v| opts[:managed] = v }
    o.on('--restart-command CMD') { |v| opts[:restart] = v }
    o.on('--once') { opts[:once] = true }
  end.parse!(argv)
  abort 'converged: --expect, --url and --conf-d are required' unless
    opts[:expect] && !opts[:urls].empty? && opts[:conf_d]
  opts
end

opts = parse(ARGV)

if opts[:once]
  seen = opts[:urls].map { |url| scrape(url) }.find { |s| s.runs?(opts[:expect]) }
  exit(seen && !(seen.pending? && opts[:restart]) ? 0 : 1)
end

ran, seen = wait_for(opts[:urls], opts[:timeout]) { |s| s.runs?(opts[:expect]) }
fail_with(opts, '', seen) unless ran

unless ran.pending?
  puts "tq-vaskory runs config_sha256 #{opts[:expect]} (#{ran.url})"
  exit 0
end

unless opts[:restart]
  puts "tq-vaskory runs config_sha256 #{opts[:expect]} but needs a restart: listen_addr changed " \
       'and it keeps its old listener until restarted (vaskory_config_pending_restart 1). ' \
       'Restart it, or set allow_restart.'
  exit 0
end

system(opts[:restart]) or begin
  puts "tq-vaskory needs a restart for its new listen_addr, but #{opts[:restart].inspect} failed"
  exit 1
end
# The old process may still answer on the same port for a moment.
ran, seen = wait_for(opts[:urls].take(1), opts[:timeout]) { |s| s.runs?(opts[:expect]) && !s.pending? }
fail_with(opts, ' after a restart', seen) unless ran
puts "tq-vaskory restarted for its new listen_addr and runs config_sha256 #{opts[:expect]} (#{ran.url})"
