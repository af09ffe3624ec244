-- Lists of 1000 two-field nodes made 20000 times, the last 64 of them kept.
local keep = {}
local s = 0
for r = 1, 20000 do
  local list = nil
  for i = 1, 1000 do list = {next = list, value = i + r} end
  local old = keep[r % 64]
  while old do
    s = s + old.value
    old = old.next
  end
  keep[r % 64] = list
  s = s % 1000000
end
os.exit(s % 256)
