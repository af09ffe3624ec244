-- Strings and tables: concatenation, splitting into words, look-ups by string key and integer
-- keys entered into a table (arg[1]: 1 to 4).
local words = {'take', 'the', 'lamp', 'now', 'north', 'go'}

local function concat()
  local n = 0
  for i = 1, 1000000 do
    local s = words[i % 6 + 1] .. words[(i + 1) % 6 + 1] .. words[(i + 2) % 6 + 1]
    n = n + #s + s:byte(3)
  end
  return n % 256
end

local function substrings()
  local n = 0
  for _ = 1, 1000000 do
    local w = {}
    for word in string.gmatch('take the lamp now', '%S+') do w[#w + 1] = word end
    n = n + #w + #w[#w]
  end
  return n % 256
end

local function lookup()
  local d, probes = {}, {}
  for i = 1, 1000 do
    local k = 'key' .. i
    d[k] = i
    probes[i] = ('x' .. k):sub(2)
  end
  local n = 0
  for i = 1, 1000000 do n = n + d[probes[i % 1000 + 1]] end
  return n % 256
end

local function intKeys()
  local d, size = {}, 0
  for i = 1, 1000000 do
    if d[i] == nil then size = size + 1 end
    d[i] = i
  end
  return (size + d[777]) % 256
end

os.exit(({concat, substrings, lookup, intKeys})[tonumber(arg[1])]())
