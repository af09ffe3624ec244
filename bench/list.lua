-- A linked list of 1000 nodes built and dropped 10000 times.
local s = 0
for _ = 1, 10000 do
  local list = nil
  for i = 1, 1000 do list = {next = list, value = i} end
  while list do
    s = s + list.value
    list = list.next
  end
  s = s % 1000000
end
os.exit(s % 256)
