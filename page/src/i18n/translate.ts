import { brandConfig } from '../config/brandConfig';
import { EN_MESSAGES, type MessageKey, type Messages } from './messages';

export type TranslateParams = Readonly<Record<string, unknown>>;
export type TranslateFn = (key: MessageKey, params?: TranslateParams) => string;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function lookup(dictionary: Messages, key: string): string {
  const own = (dictionary as Readonly<Record<string, string | undefined>>)[key];
  if (typeof own === 'string') return own;
  const english = (EN_MESSAGES as Readonly<Record<string, string | undefined>>)[key];
  return typeof english === 'string' ? english : key;
}

// One left-to-right pass: a value that itself looks like a placeholder is inserted as it is, and
// a placeholder without a value stays as written.
export function translate(dictionary: Messages, key: string, params?: TranslateParams): string {
  const values: TranslateParams = { appName: brandConfig.appName, ...params };
  return lookup(dictionary, key).replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}
