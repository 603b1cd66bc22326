import type { Locale } from '../../i18n/locale';
import { pickLocalizedText } from '../../i18n/pickLocalizedText';
import type { TranslateFn } from '../../i18n/translate';
import { toLenientNumber, toTrimmedText } from '../../shared/values';

type RawRecord = Readonly<Record<string, unknown>>;

export type StoreProductView = {
  pid: number | null;
  name: string;
  // Already sanitised by the caller's policy; this is the chosen text.
  descriptionHtml: string;
  priceText: string | null;
};

function asRecord(value: unknown): RawRecord | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as RawRecord) : null;
}

function translated(record: RawRecord, locale: Locale, field: 'name' | 'description'): string | null {
  const translations = asRecord(record.translations);
  if (!translations) return null;
  return pickLocalizedText(locale, (word) => asRecord(translations[word])?.[field]);
}

function averageMonthlyPrice(record: RawRecord, t: TranslateFn): string | null {
  if (!Object.prototype.hasOwnProperty.call(record, 'average_monthly_price')) return null;
  const price = toLenientNumber(record.average_monthly_price);
  const pricing = asRecord(record.pricing);
  const unit = pricing ? Object.keys(pricing)[0] : undefined;
  if (price === null || unit === undefined) return null;
  return t('store.product.averageMonthlyPrice', { price: price.toFixed(2), unit });
}

// What one store card shows of a product record.
export function storeProductView(value: unknown, locale: Locale, t: TranslateFn): StoreProductView {
  const record = asRecord(value) ?? {};
  return {
    pid: toLenientNumber(record.pid),
    name: translated(record, locale, 'name') ?? toTrimmedText(record.name) ?? t('store.unnamedProduct'),
    descriptionHtml:
      translated(record, locale, 'description') ?? toTrimmedText(record.description) ?? t('store.noDescriptionHtml'),
    priceText: averageMonthlyPrice(record, t),
  };
}
