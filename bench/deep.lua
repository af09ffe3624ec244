-- Deep recursion: a one-argument recursive function, repeated so that every depth (arg[1]) makes 4 million calls.
local function down(n)
  if n == 0 then return 0 end
  return down(n - 1) + 1
end
local depth = tonumber(arg[1])
local total = 0
for _ = 1, 4000000 // depth do total = total + down(depth) end
os.exit((total + depth) % 256)
