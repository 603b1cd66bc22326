import type { Locale } from '../i18n/locale';
import { pickLocalizedText, type LanguageWord } from '../i18n/pickLocalizedText';

export type AnnouncementNotice = {
  id: string;
  message: string;
  notifyTimes: number;
  shownTimes: number;
};

function field(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : 0;
}

// Null when there is nothing to show: no text in any language, or shown often enough.
export function buildAnnouncementNotice(reply: unknown, locale: Locale): AnnouncementNotice | null {
  const messages = field(reply, 'message');
  const message = pickLocalizedText(locale, (word: LanguageWord) => field(messages, word));
  const notifyTimes = count(field(reply, 'notifyTimes'));
  const shownTimes = count(field(reply, 'shownTimes'));
  const id = field(reply, 'id');
  if (message === null || typeof id !== 'string' || notifyTimes === 0 || shownTimes >= notifyTimes) {
    return null;
  }
  return { id, message, notifyTimes, shownTimes };
}
