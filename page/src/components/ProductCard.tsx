import { memo, useLayoutEffect, useRef, type MouseEventHandler, type Ref } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { pickLocalizedText } from '../i18n/pickLocalizedText';
import type { TranslateFn } from '../i18n/translate';
import { toLenientNumber, toTrimmedText } from '../shared/values';
import { Icon } from '../icons/Icon';
import type { IconName } from '../icons/iconGlyphs';
import './ProductCard.css';

type RawRecord = Readonly<Record<string, unknown>>;

export type ProductCardProps = {
  pkg?: RawRecord | null;
  productCatalog?: readonly unknown[] | null;
  isActive?: boolean;
  className?: string;
  ariaLabel?: string;
  onClick?: MouseEventHandler<HTMLButtonElement>;
  buttonRef?: Ref<HTMLButtonElement>;
};

function asRecord(value: unknown): RawRecord | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as RawRecord) : null;
}

// Rounds on the shortest decimal form, so 12.345 gives 12.35 as a person would round it.
function roundDecimal(value: number, digits: number): number {
  const rounded = Number(`${Math.round(Number(`${value}e${digits}`))}e-${digits}`);
  return Number.isFinite(rounded) ? rounded : value;
}

export function remainingTrafficPercent(pkg: RawRecord): number | null {
  const all = toLenientNumber(pkg.all_traffic);
  const remaining = toLenientNumber(pkg.remaining_traffic);
  if (all !== null && all > 0 && remaining !== null) return (remaining / all) * 100;
  const percentage = toLenientNumber(pkg.percentage);
  if (percentage !== null && percentage >= 0 && percentage <= 1) return percentage * 100;
  const total = toLenientNumber(pkg.transfer_enable);
  const upload = toLenientNumber(pkg.upload);
  const download = toLenientNumber(pkg.download);
  if (total !== null && total > 0 && upload !== null && upload >= 0 && download !== null && download >= 0) {
    return ((total - (upload + download)) / total) * 100;
  }
  return null;
}

function percentText(percent: number | null): string {
  if (percent === null) return '--';
  if (percent > 100) return '100%+';
  if (percent < 0) return '0%';
  return `${Math.round(percent)}%`;
}

function remainingColor(percent: number | null): string {
  if (percent === null) return 'var(--color-usage-unknown)';
  if (percent > 40) return 'var(--color-usage-ok)';
  return percent > 15 ? 'var(--color-usage-warning)' : 'var(--color-usage-low)';
}

function limitSpeed(value: number | null, t: TranslateFn): string {
  const shown =
    value === null
      ? t('common.valuePlaceholder')
      : Number.isInteger(value)
        ? String(value)
        : roundDecimal(value, 2).toFixed(2);
  return `${shown} ${t('common.mbpsSuffix')}`;
}

function serviceIdOf(sid: unknown): string | null {
  if (typeof sid === 'number') return Number.isFinite(sid) ? String(sid) : null;
  return toTrimmedText(sid);
}

function ProductCardView({
  pkg,
  productCatalog,
  isActive = false,
  className,
  ariaLabel,
  onClick,
  buttonRef,
}: ProductCardProps) {
  const { t, locale } = useI18n();
  const donutRef = useRef<HTMLSpanElement | null>(null);
  const record = pkg ?? {};

  const percent = remainingTrafficPercent(record);
  const angle = `${(Math.min(100, Math.max(0, percent ?? 0)) / 100) * 360}deg`;
  const color = remainingColor(percent);
  // Through the style object: the page's policy refuses style attributes.
  useLayoutEffect(() => {
    donutRef.current?.style.setProperty('--product-card-remaining-angle', angle);
    donutRef.current?.style.setProperty('--product-card-remaining-color', color);
  }, [angle, color]);

  const remaining = toLenientNumber(record.remaining_traffic);
  const remainingText = `${remaining === null ? t('common.valuePlaceholder') : String(roundDecimal(remaining, 2))} ${t('common.gbSuffix')}`;

  const pid = toLenientNumber(record.pid);
  const entry =
    pid === null
      ? undefined
      : (Array.isArray(productCatalog) ? productCatalog : [])
          .map(asRecord)
          .find((item) => item !== null && toLenientNumber(item.pid) === pid);
  const translations = asRecord(entry?.translations);
  const name =
    (translations && pickLocalizedText(locale, (word) => asRecord(translations[word])?.name)) ??
    toTrimmedText(record.package_name) ??
    t('product.unnamed');

  const serviceId = serviceIdOf(record.sid);
  const serviceIdText = serviceId === null ? null : t('product.serviceId', { sid: serviceId });
  const badge = serviceId;
  const remark = toTrimmedText(record.service_remark_name);

  const resetDays = toLenientNumber(record.days_to_traffic_reset);
  const resetText =
    resetDays === null
      ? t('product.resetDays.unknown')
      : t('product.resetDays.inDays', {
          daysText: t('common.daysAfter', { days: Math.max(0, Math.floor(resetDays)) }),
        });

  const excessive = toLenientNumber(record.excessive_use_speed_limit);
  let limitLine: { icon: IconName; text: string } | null = null;
  if (excessive !== null && excessive > 0) {
    limitLine = { icon: 'gauge', text: t('product.speedLimit.afterExceeded', { speed: limitSpeed(excessive, t) }) };
  } else if (excessive === 0) {
    limitLine = {
      icon: 'server',
      text: t('product.speedLimit.byNodeType', {
        ssSpeed: limitSpeed(toLenientNumber(record.ss_speed_limit), t),
        otherSpeed: limitSpeed(toLenientNumber(record.other_speed_limit), t),
      }),
    };
  }

  const classes = ['product-card', 'selectable-card'];
  if (isActive) classes.push('selectable-card--active');
  if (onClick) classes.push('product-card--clickable');
  if (className) classes.push(className);

  return (
    <button
      type="button"
      className={classes.join(' ')}
      aria-label={ariaLabel ?? t('product.select.aria', { name: serviceIdText ? `${name} ${serviceIdText}` : name })}
      onClick={onClick}
      disabled={!onClick}
      ref={buttonRef}
    >
      <span className="product-card-usage">
        <span className="product-card-donut" ref={donutRef}>
          <span className="product-card-donut__inner">{percentText(percent)}</span>
        </span>
        <span className="product-card-remaining">{remainingText}</span>
      </span>
      <span className="product-card-main">
        <span className="product-card-name-line">
          {badge !== null && <span className="product-card-sid-badge">{badge}</span>}
          <span className="product-card-name">{name}</span>
        </span>
        {remark !== null ? (
          <span className="product-card-meta">
            <Icon name="pen-to-square" className="product-card-meta__icon" />
            {remark}
          </span>
        ) : (
          serviceIdText !== null && (
            <span className="product-card-meta">
              <Icon name="hashtag" className="product-card-meta__icon" />
              {serviceIdText}
            </span>
          )
        )}
        <span className="product-card-meta">
          <Icon name="clock-rotate-left" className="product-card-meta__icon" />
          {resetText}
        </span>
        {limitLine && (
          <span className="product-card-meta product-card-limit">
            <Icon name={limitLine.icon} className="product-card-meta__icon" />
            {limitLine.text}
          </span>
        )}
      </span>
    </button>
  );
}

export function areProductCardPropsEqual(previous: ProductCardProps, next: ProductCardProps): boolean {
  return (
    previous.pkg === next.pkg &&
    previous.productCatalog === next.productCatalog &&
    previous.isActive === next.isActive &&
    previous.className === next.className &&
    previous.onClick === next.onClick &&
    previous.ariaLabel === next.ariaLabel &&
    previous.buttonRef === next.buttonRef
  );
}

export const ProductCard = memo(ProductCardView, areProductCardPropsEqual);
