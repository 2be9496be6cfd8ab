# frozen_string_literal: true

# One value of a settings hash as a YAML scalar: integers and booleans as
# plain scalars, text always double-quoted, so that "007", "yes" or "" stay
# text. Every character that YAML does not allow as is, and every line break
# (which a double-quoted scalar would fold), is written as an escape.
Puppet::Functions.create_function(:'tq_vaskory::yaml_scalar') do
  dispatch :scalar do
    param 'Variant[Integer, Boolean, String]', :value
  end

  # No constants: Puppet may load a function more than once.
  def escape(char)
    {
      '"' => '\\"', '\\' => '\\\\', "\t" => '\\t', "\n" => '\\n', "\r" => '\\r',
      "\u0085" => '\\N', "\u2028" => '\\L', "\u2029" => '\\P'
    }.fetch(char) { format('\\u%04x', char.ord) }
  end

  def scalar(value)
    return value.to_s unless value.is_a?(String)

    text = value.gsub(/["\\\u0000-\u001f\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]/) { |c| escape(c) }
    "\"#{text}\""
  end
end
