// Helpers of the workspace views' browser tests: an account with packages, signing in through
// the sign-in view, and the checks every test ends with.
import { expectClean, focusedName, signIn as signInAs, tabTo } from './harness.mjs';

export const EMAIL = 'ann@example.com';
export const PASSWORD = 'secret-1';

const COUNTRIES = ['JP', 'US', 'DE', 'SG', 'GB', 'FR', 'AU', 'CA', 'NL', 'KR', 'ES', 'BR'];
const CITIES = ['Tokyo', 'Los Angeles', 'Frankfurt', 'Singapore', 'London', 'Paris', 'Sydney', 'Toronto', 'Amsterdam', 'Seoul', 'Madrid', 'São Paulo'];

// Socks nodes on a closed loopback port: the stand-in engine checks them and never dials.
export function sampleNodes(count = 12) {
  return Array.from({ length: count }, (_, i) => ({
    id: `n${String(i + 1).padStart(2, '0')}`,
    name: CITIES[i % CITIES.length],
    country: COUNTRIES[i % COUNTRIES.length],
    type: 'socks',
    address: '127.0.0.1',
    client_port: 1,
    traffic_rate: i % 3 === 0 ? 1 : 1.5,
  }));
}

export function samplePackage(sid, pid, nodes) {
  return {
    sid,
    pid,
    package_name: `Package ${sid}`,
    uuid: '550e8400-e29b-41d4-a716-446655440000',
    all_traffic: 200,
    remaining_traffic: 146.5,
    days_to_traffic_reset: 12,
    excessive_use_speed_limit: 0,
    ss_speed_limit: 300,
    other_speed_limit: 500,
    node: nodes,
  };
}

export const CATALOG = [
  { pid: 11, translations: { english: { name: 'Starter' }, chinese: { name: '入门' } } },
  { pid: 12, translations: { english: { name: 'Premium' }, chinese: { name: '高级' } } },
];

export function loginAnswer(packages) {
  return {
    email: EMAIL,
    client_detail: { client: { firstname: 'Ann', lastname: 'Lee', id: 12 }, stats: { numdueinvoices: 0 } },
    package: packages,
    purchasable_products: { products: CATALOG },
    server_timezone: 'UTC',
    response_at: 1700000000,
  };
}

export async function signIn(page) {
  await signInAs(page, EMAIL, PASSWORD);
  await page.getByRole('main', { name: 'Home' }).waitFor();
}

export { expectClean, focusedName, tabTo };

// The channels the page called, in order, as they left for the back end.
export function recordChannels(page) {
  const channels = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__harness/ipc')) return;
    try {
      const message = JSON.parse(request.postData() ?? '');
      const channel = message?.payload?.request?.channel ?? message?.args?.request?.channel ?? findChannel(message);
      if (channel) channels.push(channel);
    } catch {
      // not a channel call
    }
  });
  return channels;
}

function findChannel(value, depth = 0) {
  if (depth > 6 || typeof value !== 'object' || value === null) return null;
  if (typeof value.channel === 'string') return value.channel;
  for (const inner of Object.values(value)) {
    const found = findChannel(inner, depth + 1);
    if (found) return found;
  }
  return null;
}

// The theme follows the system's scheme while the setting is "system".
export async function setTheme(page, theme) {
  await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: theme });
  await page.waitForFunction((value) => document.documentElement.getAttribute('data-theme') === value, theme);
}
