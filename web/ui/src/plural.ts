// Russian plural forms: the form a count takes after a number.
//   one:  1, 21, 31, 101 …           (строка; after «из»: строки)
//   few:  2–4, 22–24, 102–104 …      (строки; after «из»: строк)
//   many: 0, 5–20, 25–30, 111–114 …  (строк;  after «из»: строк)
export function ruPlural(n: number, one: string, few: string, many: string): string {
  const whole = Math.abs(Math.trunc(n));
  const tens = whole % 100;
  const units = whole % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (units === 1) return one;
  if (units >= 2 && units <= 4) return few;
  return many;
}
