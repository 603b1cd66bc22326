import type { AppError } from '../bridge/createAppBridge';
import type { MessageKey } from './messages';
import type { TranslateFn } from './translate';
import { toTrimmedText } from '../shared/values';

export type FormatIpcErrorOptions = { t?: TranslateFn };

// Keys formed at run time; the lookup gives the key back when there is no such text.
function textOf(t: TranslateFn, key: string): string | null {
  const text = t(key as MessageKey);
  return text === key ? null : text;
}

function selectorResponseBody(details: unknown): string | null {
  if (typeof details !== 'object' || details === null) return null;
  const body = toTrimmedText((details as { body?: unknown }).body);
  if (body === null) return null;
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed === 'object' && parsed !== null) {
      const message = toTrimmedText((parsed as { message?: unknown }).message);
      if (message !== null) return message;
    }
  } catch {
    // Not JSON: the engine's own text is shown.
  }
  return body;
}

// The display text of an error from the back end: the dictionary text of its code, the generic
// request failure for account-service codes without one, else its own message.
export function formatIpcError(
  error: AppError | null | undefined,
  { t }: FormatIpcErrorOptions = {},
): string {
  const fallback = t ? t('common.unknownError') : 'Unknown error';
  if (!error) return fallback;

  const message = toTrimmedText(error.message);
  const messageText = message === null ? fallback : ((t && textOf(t, message)) ?? message);
  if (!t) return messageText;

  const code = typeof error.code === 'string' ? error.code : '';
  const accountFallback = code.startsWith('AUTH_') ? t('error.AUTH_API_ERROR') : null;
  const result = textOf(t, `error.${code}`) ?? accountFallback ?? messageText;

  if (code === 'SINGBOX_SELECTOR_RESPONSE_ERROR') {
    const body = selectorResponseBody(error.details);
    if (body !== null) return `${result}\n${body}`;
  }
  return result;
}
