// Account-service answers shared by the browser tests of the workspace views.
export const EMAIL = 'ann@example.com';
export const PASSWORD = 'secret-1';

const DAY = 86_400;

// Daily totals of the last `days` days and a few recent records, as the service sends them
// (numbers sometimes as text).
export function usagePackage({ days = 8, nowSeconds = Math.floor(Date.now() / 1000), sid = 1001 } = {}) {
  const today = Math.floor(nowSeconds / DAY) * DAY;
  const usageDay = Array.from({ length: days }, (_, i) => ({
    t: today - (days - 1 - i) * DAY,
    u: String((i + 1) * 30 * 1024 * 1024),
    d: ((i * 7) % 5 + 1) * 180 * 1024 * 1024,
  }));
  const usageLog = [
    { t: nowSeconds - 600, u: 5 * 1024 * 1024, d: 48 * 1024 * 1024, node: 'Tokyo 01', count_rate: 1 },
    { t: nowSeconds - 3600, u: '1024', node: 'Singapore Premium 03', count_rate: '1.5' },
    { t: nowSeconds - 7200, d: 700 * 1024 * 1024, count_rate: 0.333 },
  ];
  return {
    sid,
    uuid: '550e8400-e29b-41d4-a716-446655440000',
    name: 'Standard',
    node: [],
    usage_day: usageDay,
    usage_log: usageLog,
  };
}

export function loginAnswer({
  packages = [],
  responseAt = Math.floor(Date.now() / 1000),
  affiliateId = 42,
  timezone = 'UTC',
} = {}) {
  return {
    email: EMAIL,
    name: 'Ann Lee',
    balance: 12.5,
    currency: 'USD',
    client_detail: {
      client: { firstname: 'Ann', lastname: 'Lee', id: 12 },
      stats: { numdueinvoices: 0, numoverdueinvoices: 1, numactivetickets: 2 },
    },
    affiliate: { id: affiliateId, balance: '3.20', visitors: 17 },
    package: packages,
    purchasable_products: { products: [] },
    server_timezone: timezone,
    response_at: responseAt,
  };
}
