import { describe, expect, it } from 'vitest';
import { EN_MESSAGES, type Messages } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';

// Only a few keys translated: the rest must come from English.
const partial = { 'checker.latencyMs': '{value} мс' } as unknown as Messages;

describe('translate', () => {
  it.each<[string, Messages, string, Record<string, unknown> | undefined, string]>([
    ['the product name by default', EN_MESSAGES, 'login.logo.alt', undefined, 'Taloma Logo'],
    ['a caller’s own appName over the default', EN_MESSAGES, 'login.logo.alt', { appName: 'Other' }, 'Other Logo'],
    ['a number in its shortest form', EN_MESSAGES, 'checker.latencyMs', { value: 123 }, '123ms'],
    ['zero', EN_MESSAGES, 'checker.latencyMs', { value: 0 }, '0ms'],
    ['a fraction', EN_MESSAGES, 'checker.latencyMs', { value: 0.5 }, '0.5ms'],
    ['no parameters leaves the placeholder', EN_MESSAGES, 'checker.latencyMs', undefined, '{value}ms'],
    ['null leaves the placeholder', EN_MESSAGES, 'checker.latencyMs', { value: null }, '{value}ms'],
    [
      'one pass: a value that looks like a placeholder stays as it is',
      EN_MESSAGES,
      'discordPresence.title',
      { mode: '{status}', status: 'Started' },
      'VPN · {status} Mode · Started',
    ],
    ['parameters the text does not name are ignored', EN_MESSAGES, 'billing.notice.title', { count: 3 }, 'Unpaid Invoices'],
    ['the current dictionary first', partial, 'checker.latencyMs', { value: 7 }, '7 мс'],
    ['English for a key the current dictionary lacks', partial, 'dialog.cancel', undefined, 'Cancel'],
    ['the key itself when no dictionary holds it', partial, 'nowhere.to.be.found', undefined, 'nowhere.to.be.found'],
  ])('%s', (_name, dictionary, key, params, expected) => {
    expect(translate(dictionary, key, params)).toBe(expected);
  });

  it('does not take inherited names for parameters', () => {
    expect(translate(EN_MESSAGES, 'x {constructor} {toString}')).toBe('x {constructor} {toString}');
  });

  it('types keys after the English file, so a view cannot name a missing key', () => {
    const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);
    expect(t('dialog.cancel')).toBe('Cancel');
    // @ts-expect-error: not a key of the English file
    expect(t('dialog.cancelled')).toBe('dialog.cancelled');
  });
});
