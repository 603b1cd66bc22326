import { useEffect, useLayoutEffect, useMemo, useState } from 'react';
import { useDragScroll } from '../../components/useDragScroll';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import { CHART, chartLayout, formatSize, type LabelledRecord } from './trafficRecords';

export type DailyTrafficChartProps = { points: readonly LabelledRecord[] };

// Daily totals as a line over a stage that scrolls sideways, newest day at the right.
export function DailyTrafficChart({ points }: DailyTrafficChartProps) {
  const { t } = useI18n();
  const { scrollRef, isDragging, dragHandlers } = useDragScroll<HTMLDivElement>({
    primaryMouseButtonOnly: true,
    trackDragging: true,
    preventDefaultThreshold: 2,
    handleLostPointerCapture: true,
    preventNativeDrag: true,
  });
  const [visibleWidth, setVisibleWidth] = useState(0);
  const [activeIndex, setActiveIndex] = useState(points.length - 1);

  useLayoutEffect(() => {
    setActiveIndex(points.length - 1);
  }, [points]);

  useEffect(() => {
    const element = scrollRef.current;
    if (!element) return undefined;
    setVisibleWidth(element.clientWidth);
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(() => setVisibleWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, [scrollRef]);

  const layout = useMemo(
    () => chartLayout(points.map((point) => point.totalBytes), visibleWidth),
    [points, visibleWidth],
  );

  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (element) element.scrollLeft = element.scrollWidth;
  }, [scrollRef, layout.width, points]);

  const download = t('trafficRecords.table.download');
  const upload = t('trafficRecords.table.upload');
  const active = points[activeIndex];

  return (
    <div className="daily-traffic-chart">
      <div
        ref={scrollRef}
        className={`daily-traffic-chart-scroll${isDragging ? ' daily-traffic-chart-scroll--dragging' : ''}`}
        {...dragHandlers}
      >
        <div className="daily-traffic-chart-canvas" style={{ width: `${layout.width}px` }}>
          <div className="daily-traffic-chart-stage">
            <svg
              className="daily-traffic-chart-svg"
              width={layout.width}
              height={CHART.height}
              viewBox={`0 0 ${layout.width} ${CHART.height}`}
              aria-hidden="true"
              focusable="false"
            >
              {layout.gridY.map((y) => (
                <line
                  key={y}
                  className="daily-traffic-chart-grid"
                  x1={CHART.marginX}
                  x2={layout.width - CHART.marginX}
                  y1={y}
                  y2={y}
                />
              ))}
              <path className="daily-traffic-chart-line" d={layout.path} />
              {layout.points.map((point, i) => (
                <circle
                  key={i}
                  className={`daily-traffic-chart-dot${i === activeIndex ? ' daily-traffic-chart-dot--active' : ''}`}
                  cx={point.x}
                  cy={point.y}
                  r={i === activeIndex ? CHART.activeDotRadius : CHART.dotRadius}
                />
              ))}
            </svg>
            {layout.points.map((point, i) => {
              const record = points[i];
              return (
                <button
                  key={i}
                  type="button"
                  className="daily-traffic-chart-hit"
                  style={{ left: `${point.x - layout.hitWidth / 2}px`, width: `${layout.hitWidth}px` }}
                  aria-label={`${record.label} ${download} ${formatSize(record.downloadBytes)} ${upload} ${formatSize(record.uploadBytes)}`}
                  onPointerEnter={() => setActiveIndex(i)}
                  onFocus={() => setActiveIndex(i)}
                />
              );
            })}
          </div>
          <div className="daily-traffic-chart-axis" aria-hidden="true">
            {layout.points.map((point, i) => (
              <span
                key={i}
                className={`daily-traffic-chart-axis-label${i === activeIndex ? ' daily-traffic-chart-axis-label--active' : ''}`}
                // Centred under its point, but never past the axis's start.
                style={{ left: `${point.x}px`, transform: `translateX(max(-50%, ${-point.x}px))` }}
              >
                {points[i].label}
              </span>
            ))}
          </div>
        </div>
      </div>
      <div className="daily-traffic-chart-detail" role="status" aria-live="polite">
        {active ? (
          <>
            <span className="daily-traffic-chart-detail-item">
              <Icon name="arrow-down" />
              <span>{download}</span>
              <span className="daily-traffic-chart-detail-value">{formatSize(active.downloadBytes)}</span>
            </span>
            <span className="daily-traffic-chart-detail-item">
              <Icon name="arrow-up" />
              <span>{upload}</span>
              <span className="daily-traffic-chart-detail-value">{formatSize(active.uploadBytes)}</span>
            </span>
          </>
        ) : null}
      </div>
    </div>
  );
}
