-- 1000 factorial in base 10^9 limbs, 100 times, reduced modulo a prime.
local limbs, n = {}, 0
for _ = 1, 100 do
  limbs[1], n = 1, 1
  for i = 2, 1000 do
    local carry = 0
    for k = 1, n do
      local p = limbs[k] * i + carry
      limbs[k], carry = p % 1000000000, p // 1000000000
    end
    while carry > 0 do
      n = n + 1
      limbs[n], carry = carry % 1000000000, carry // 1000000000
    end
  end
end
local m = 0
for k = n, 1, -1 do m = (m * 1000000000 + limbs[k]) % 1000000007 end
os.exit(m % 256)
