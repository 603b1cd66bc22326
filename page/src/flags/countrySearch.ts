import { COUNTRY_NAME_CODES } from './countryNameCodes';

export type NameScript = 'cn' | 'en' | 'ru' | 'mixed' | 'unknown';

const CJK_IDEOGRAPH = /[\u4e00-\u9fff]/;
const ASCII_LETTER = /[A-Za-z]/;
const CYRILLIC_LETTER = /[\u0400-\u04ff]/;

export function detectNameScript(text: string): NameScript {
  const found: NameScript[] = [];
  if (CJK_IDEOGRAPH.test(text)) found.push('cn');
  if (ASCII_LETTER.test(text)) found.push('en');
  if (CYRILLIC_LETTER.test(text)) found.push('ru');
  if (found.length === 0) return 'unknown';
  return found.length === 1 ? found[0] : 'mixed';
}

type NameEntry = readonly [name: string, code: string];

const ALL_NAMES: readonly NameEntry[] = Object.entries(COUNTRY_NAME_CODES);

// One list per script, built once; a query in one script scans only its list.
export const COUNTRY_NAMES_BY_SCRIPT: Readonly<Record<'cn' | 'en' | 'ru', readonly NameEntry[]>> = {
  cn: ALL_NAMES.filter(([name]) => detectNameScript(name) === 'cn'),
  en: ALL_NAMES.filter(([name]) => detectNameScript(name) === 'en'),
  ru: ALL_NAMES.filter(([name]) => detectNameScript(name) === 'ru'),
};

// Codes of the countries whose name contains the query, each once, in table order.
export function findCountryCodes(query: unknown): string[] {
  if (typeof query !== 'string') return [];
  const needle = query.trim().toLowerCase();
  if (needle === '') return [];
  const script = detectNameScript(needle);
  const candidates = script === 'mixed' || script === 'unknown' ? ALL_NAMES : COUNTRY_NAMES_BY_SCRIPT[script];
  const codes: string[] = [];
  for (const [name, code] of candidates) {
    if (name.includes(needle) && !codes.includes(code)) codes.push(code);
  }
  return codes;
}
