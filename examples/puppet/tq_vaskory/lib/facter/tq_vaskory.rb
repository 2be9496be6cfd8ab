# frozen_string_literal: true

# tq_vaskory: what the local tq-vaskory service says it runs, read from its
# /metrics at 127.0.0.1:8903 (or host:port in TQ_VASKORY_METRICS_ADDRESS):
#
#   { "url" => "http://127.0.0.1:8903/metrics", "version" => "2024...",
#     "generation" => 12, "cohort" => "web", "config_sha256" => "1f0c...",
#     "source" => "file", "load_success" => true, "pending_restart" => false }
#
# No value at all when nothing answers there, or something that is not
# tq-vaskory: a host without the service is no error.
require 'net/http'

# Methods only, no constants: Puppet may load a fact file more than once.
module TqVaskoryFact
  def self.url
    address = ENV.fetch('TQ_VASKORY_METRICS_ADDRESS', '')
    "http://#{address.empty? ? '127.0.0.1:8903' : address}/metrics"
  end

  def self.fetch(url)
    uri = URI(url)
    http = Net::HTTP.new(uri.host, uri.port, nil) # never through a proxy
    http.open_timeout = 1
    http.read_timeout = 2
    response = http.request_get(uri.request_uri)
    response.code == '200' ? response.body : nil
  end

  def self.labels(body, family)
    line = body[/^#{family}\{[^\n]*\} \S+$/]
    return nil unless line

    # Label values as the text exposition escapes them: \\, \" and \n.
    line.scan(/([a-zA-Z_]\w*)="((?:[^"\\]|\\.)*)"/).to_h do |name, value|
      [name, value.gsub(/\\(.)/) { Regexp.last_match(1) == 'n' ? "\n" : Regexp.last_match(1) }]
    end
  end

  def self.gauge(body, name)
    body[/^#{name} (\S+)$/, 1]
  end

  def self.parse(body, url)
    config = labels(body, 'vaskory_config_info')
    build = labels(body, 'vaskory_build_info')
    return nil unless config && build

    {
      'url' => url,
      'version' => build['version'],
      'generation' => Integer(config['generation'], 10),
      'cohort' => config['cohort'],
      'config_sha256' => config['config_sha256'],
      'source' => config['source'],
      'load_success' => gauge(body, 'vaskory_config_load_success') == '1',
      'pending_restart' => gauge(body, 'vaskory_config_pending_restart') == '1',
    }
  end

  def self.value
    url = self.url
    body = fetch(url)
    body && parse(body, url)
  rescue StandardError => e
    Facter.debug("tq_vaskory: #{url}: #{e.message}")
    nil
  end
end

Facter.add(:tq_vaskory) do
  confine kernel: 'Linux'
  setcode { TqVaskoryFact.value }
end
