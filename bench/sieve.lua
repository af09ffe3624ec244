-- The sieve of Eratosthenes over a table of flags, 3000 times.
local function sieve(flags, size)
  for i = 1, size do flags[i] = true end
  local count = 0
  for i = 2, size do
    if flags[i] then
      for k = i + i, size, i do flags[k] = false end
      count = count + 1
    end
  end
  return count
end
local flags, count = {}, 0
for _ = 1, 3000 do count = sieve(flags, 8190) end
os.exit(count % 256)
