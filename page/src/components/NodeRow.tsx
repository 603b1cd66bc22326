import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MouseEventHandler,
  type Ref,
} from 'react';
import { useI18n } from '../i18n/I18nProvider';
import type { TranslateFn } from '../i18n/translate';
import type { DynamicRateRule, NodeRecord } from '../nodes/buildNodeList';
import { latencyLevelOf, type LatencyLevel } from '../shared/latencyBand';
import { toTrimmedText } from '../shared/values';
import type { NodeLatencyEntry } from '../vpn/useNodeLatencyMap';
import { DynamicRuleTable } from './DynamicRuleTable';
import { FlagIcon } from '../flags/FlagIcon';
import { Icon } from '../icons/Icon';
import type { IconName } from '../icons/iconGlyphs';
import { TagIcons } from './TagIcons';
import './NodeRow.css';

const RULE_OVERLAY_DELAY_MS = 500;

const LATENCY_ICONS: Readonly<Record<LatencyLevel, IconName>> = {
  good: 'rocket',
  warn: 'plane-up',
  high: 'car-side',
  unknown: 'circle-question',
};

export type NodeRowProps = {
  node: NodeRecord;
  latencyEntry?: NodeLatencyEntry;
  ariaLabel: string;
  onClick?: MouseEventHandler<HTMLButtonElement>;
  isActive?: boolean;
  className?: string;
  showRateLimit?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
};

export function NodeTypeBadge({ label }: { label: string }) {
  return <span className="node-type-badge">{label}</span>;
}

function badgeLabels(node: NodeRecord): string[] {
  const labels = [
    node.nodeTypeLabel,
    (node.tls ?? node.encryption)?.toUpperCase(),
    node.network?.toUpperCase(),
    toTrimmedText(node.id),
  ];
  return labels.filter((label): label is string => typeof label === 'string' && label !== '');
}

export function speedText(speedLimit: number | null, t: TranslateFn): string {
  const value = speedLimit === null ? t('common.valuePlaceholder') : String(speedLimit);
  return `${value} ${t('common.mbpsSuffix')}`;
}

function LatencyChip({ entry, t }: { entry: NodeLatencyEntry | undefined; t: TranslateFn }) {
  if (!entry) return null;
  let text: string;
  let level: LatencyLevel;
  if (entry.latencyMs === null) {
    text = t('common.valuePlaceholder');
    level = 'unknown';
  } else {
    level = latencyLevelOf(entry.latencyMs);
    if (level === 'unknown') return null;
    text = `${entry.latencyMs} ms`;
  }
  return (
    <span className={`node-latency node-latency--${level}`}>
      <Icon name={LATENCY_ICONS[level]} className="node-latency__icon" />
      {text}
    </span>
  );
}

function rulesKey(rules: readonly DynamicRateRule[]): string {
  return JSON.stringify(rules);
}

function NodeRowView({
  node,
  latencyEntry,
  ariaLabel,
  onClick,
  isActive = false,
  className = '',
  showRateLimit = true,
  buttonRef,
}: NodeRowProps) {
  const { t } = useI18n();
  const [isRuleOverlayVisible, setIsRuleOverlayVisible] = useState(false);
  const [isRuleTableSplit, setIsRuleTableSplit] = useState(false);
  const hoverTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ruleBodyRef = useRef<HTMLDivElement | null>(null);

  const rules = node.dynamicRateRules;
  const isDynamic = node.rateSource === 'dynamic';
  const hasRules = isDynamic && rules.length > 0;
  const ruleIdentity = rulesKey(rules);

  const cancelHoverTimer = useCallback(() => {
    if (hoverTimerRef.current !== null) clearTimeout(hoverTimerRef.current);
    hoverTimerRef.current = null;
  }, []);

  const showRulesSoon = useCallback(() => {
    cancelHoverTimer();
    hoverTimerRef.current = setTimeout(() => {
      hoverTimerRef.current = null;
      setIsRuleOverlayVisible(true);
    }, RULE_OVERLAY_DELAY_MS);
  }, [cancelHoverTimer]);

  const hideRules = useCallback(() => {
    cancelHoverTimer();
    setIsRuleOverlayVisible(false);
  }, [cancelHoverTimer]);

  useEffect(() => {
    hideRules();
  }, [node.id, node.rateSource, ruleIdentity, hideRules]);

  useEffect(() => cancelHoverTimer, [cancelHoverTimer]);

  // Laid out as one table first; split in two on the next frame when that overflows the row.
  useLayoutEffect(() => {
    setIsRuleTableSplit(false);
    if (!hasRules) return undefined;
    const frame = requestAnimationFrame(() => {
      const body = ruleBodyRef.current;
      if (!body || rules.length < 2) return;
      if (body.scrollHeight - body.clientHeight > 1) setIsRuleTableSplit(true);
    });
    return () => cancelAnimationFrame(frame);
    // The rules are compared by content: a rebuilt list with the same rows is the same table.
  }, [node.id, ruleIdentity, hasRules]);

  const classes = ['node-row', 'selectable-card'];
  if (isActive) classes.push('selectable-card--active');
  if (className) classes.push(className);
  const speed = speedText(node.speedLimit, t);
  const leftCount = Math.ceil(rules.length / 2);

  return (
    <button type="button" className={classes.join(' ')} aria-label={ariaLabel} onClick={onClick} ref={buttonRef}>
      <FlagIcon
        countryCode={node.countryCode}
        className="nodes-flag"
        imageClassName="nodes-flag-image"
        fallbackClassName="nodes-flag-fallback"
      />
      <span className="node-row__body">
        <span className="node-row__head">
          <span className="node-country">{node.name}</span>
          <LatencyChip entry={latencyEntry} t={t} />
        </span>
        <span className="node-badges">
          {badgeLabels(node).map((label, index) => (
            <NodeTypeBadge key={`${index}:${label}`} label={label} />
          ))}
        </span>
        <TagIcons tag={node.hasTag ? node.tag : ''} />
        {showRateLimit && (
          <span className="node-rate-limit">
            {isDynamic ? (
              <>
                <span
                  className={
                    hasRules ? 'node-rate-dynamic-case node-rate-dynamic-case--has-rule' : 'node-rate-dynamic-case'
                  }
                  onPointerEnter={hasRules ? showRulesSoon : undefined}
                  onPointerLeave={hasRules ? hideRules : undefined}
                >
                  {node.rateText}
                </span>
                {t('node.rateLimit.limitOnly', { speed })}
              </>
            ) : (
              t('node.rateLimit.full', { rate: node.rateText, speed })
            )}
          </span>
        )}
      </span>
      {hasRules && (
        <span
          className={
            isRuleOverlayVisible ? 'node-dynamic-rule-mask node-dynamic-rule-mask--visible' : 'node-dynamic-rule-mask'
          }
          aria-hidden="true"
        >
          <span className="node-dynamic-rule-title">{node.rateText}</span>
          <div className="node-dynamic-rule-body" ref={ruleBodyRef}>
            {isRuleTableSplit ? (
              <>
                <DynamicRuleTable rules={rules.slice(0, leftCount)} isSplit />
                <DynamicRuleTable rules={rules.slice(leftCount)} isSplit />
              </>
            ) : (
              <DynamicRuleTable rules={rules} />
            )}
          </div>
        </span>
      )}
    </button>
  );
}

function sameLatency(a: NodeLatencyEntry | undefined, b: NodeLatencyEntry | undefined): boolean {
  if (a === undefined || b === undefined) return a === b;
  return a.latencyMs === b.latencyMs;
}

// Redrawn only for its own inputs, so the home view's traffic ticks pass it by.
export function areNodeRowPropsEqual(previous: NodeRowProps, next: NodeRowProps): boolean {
  return (
    previous.node === next.node &&
    sameLatency(previous.latencyEntry, next.latencyEntry) &&
    previous.isActive === next.isActive &&
    previous.className === next.className &&
    previous.onClick === next.onClick &&
    previous.ariaLabel === next.ariaLabel &&
    previous.showRateLimit === next.showRateLimit &&
    previous.buttonRef === next.buttonRef
  );
}

export const NodeRow = memo(NodeRowView, areNodeRowPropsEqual);
