import { describe, expect, it } from 'vitest';
import type { AppError } from '../../../src/bridge/createAppBridge';
import { formatIpcError } from '../../../src/i18n/formatIpcError';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';

const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);

function selectorError(details: unknown): AppError {
  return { code: 'SINGBOX_SELECTOR_RESPONSE_ERROR', message: 'selector PUT failed', details };
}

describe('formatIpcError', () => {
  it.each<[string, AppError | null | undefined, string]>([
    ['no error', null, 'An unknown error occurred'],
    ['a code with a text', { code: 'VPN_START_FAILED', message: 'spawn failed' }, 'Failed to start the sing-box runtime'],
    ['an AUTH_ code without a text', { code: 'AUTH_QUOTA_EXCEEDED', message: 'quota' }, 'Request failed. Please try again later'],
    ['an AUTH_ code with its own text', { code: 'AUTH_REAUTH_REQUIRED', message: 'Please login again to continue' }, 'Session expired. Please log in again'],
    ['an unknown code shows its trimmed message', { code: 'SOMETHING_NEW', message: '  broken  ' }, 'broken'],
    ['an unknown code with an empty message', { code: 'SOMETHING_NEW', message: '' }, 'An unknown error occurred'],
    ['an unknown code with a blank message', { code: 'SOMETHING_NEW', message: ' \n ' }, 'An unknown error occurred'],
    ['a message that is itself a key', { code: 'SOMETHING_NEW', message: ' app.error.vpnActionFailed ' }, 'The VPN action failed. Please try again'],
    ['a message that is not a text', { code: 'SOMETHING_NEW', message: 42 as unknown as string }, 'An unknown error occurred'],
  ])('%s', (_name, error, expected) => {
    expect(formatIpcError(error, { t })).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ['a JSON body with a message', { body: '{"message":"  no such outbound  "}' }, 'sing-box selector update failed\nno such outbound'],
    ['an empty JSON object', { body: ' {} ' }, 'sing-box selector update failed\n{}'],
    ['a JSON body whose message is blank', { body: '{"message":"  "}' }, 'sing-box selector update failed\n{"message":"  "}'],
    ['a body that is not JSON', { body: ' Bad Request ' }, 'sing-box selector update failed\nBad Request'],
    ['a JSON text that is not an object', { body: '"quoted"' }, 'sing-box selector update failed\n"quoted"'],
    ['a blank body', { body: '   ' }, 'sing-box selector update failed'],
    ['no body', { status: 400 }, 'sing-box selector update failed'],
    ['details that are not an object', 'body', 'sing-box selector update failed'],
  ])('adds the selector response body: %s', (_name, details, expected) => {
    expect(formatIpcError(selectorError(details), { t })).toBe(expected);
  });

  it('gives only the message text without a lookup', () => {
    expect(formatIpcError(null)).toBe('Unknown error');
    expect(formatIpcError({ code: 'AUTH_X', message: ' raw ' })).toBe('raw');
    expect(formatIpcError({ code: 'AUTH_X', message: '' })).toBe('Unknown error');
  });
});
