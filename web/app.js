// The page around the module: what the upgrade window shows, the device
// (WebHID, or with ?simulate the virtual unit inside the module), and the
// events handed to the module. The module never gets called while it
// rests: every event is queued here and the module is woken to take it.
(function () {
  'use strict';

  const VENDOR_ID = 0x04d8;
  const PRODUCT_ID = 0x13a0;
  const params = new URLSearchParams(location.search);
  const simulate = params.has('simulate');
  const batch = params.has('batch');
  const $ = (id) => document.getElementById(id);

  function setState(state) { document.body.dataset.state = state; }

  // ---- the log panel ------------------------------------------------------
  const logChunks = [];
  function log(text) {
    logChunks.push(text);
    $('log-text').textContent += text;
  }
  $('save-log').addEventListener('click', () => {
    const blob = new Blob([logChunks.join('')], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'kavrin_upgrade-' + new Date().toISOString().slice(0, 10) + '.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  });

  // ---- no WebHID: say so and stop -------------------------------------------
  if (!simulate && !(navigator.hid && typeof navigator.hid.requestDevice === 'function')) {
    $('unsupported').hidden = false;
    setState('unsupported');
    return;
  }

  // ---- events for the module, and its rests ----------------------------------
  const events = [];
  let wakeUp = null;
  function push(kind, data) {
    events.push({ kind: kind, data: data });
    if (wakeUp) wakeUp();
  }
  const EV = { input: 1, device: 2, simReport: 3, simOpen: 4, simClose: 5, nextRun: 6 };

  // A hidden tab slows its timers to one wake a second or less; a dedicated
  // worker's timers keep their time, so a rest in a hidden tab races both.
  let timerWorker = null;
  const workerWaits = new Map();
  let workerSeq = 0;
  try {
    const src = 'onmessage = (e) => setTimeout(() => postMessage(e.data.id), e.data.ms);';
    timerWorker = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
    timerWorker.onmessage = (e) => {
      const done = workerWaits.get(e.data);
      workerWaits.delete(e.data);
      if (done) done();
    };
  } catch (e) {
    timerWorker = null;
  }
  // Rests under a millisecond go through a message channel. Longer ones
  // sleep on a timer, set from a message-channel task: a timer set from a
  // timer's task nests, and nested timers are held back to 4 ms, which
  // would slow the line's millisecond pacing. (Spinning on the channel
  // instead keeps the page busy, and on a loaded machine a busy process is
  // woken late.)
  const channel = new MessageChannel();
  const channelWaits = [];
  channel.port1.onmessage = () => {
    const done = channelWaits.shift();
    if (done) done();
  };
  function hop(fn) {
    channelWaits.push(fn);
    channel.port2.postMessage(0);
  }

  function idle(ms) {
    if (events.length) return Promise.resolve();
    return new Promise((resolve) => {
      let timer = null;
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        wakeUp = null;
        if (timer !== null) clearTimeout(timer);
        resolve();
      };
      wakeUp = finish;
      if (ms < 0) return;  // until an event
      if (ms < 1) {
        hop(finish);
        return;
      }
      hop(() => {
        if (finished) return;
        timer = setTimeout(finish, ms);
        if (document.hidden && timerWorker) {
          const id = ++workerSeq;
          workerWaits.set(id, finish);
          timerWorker.postMessage({ id: id, ms: ms });
        }
      });
    });
  }

  // One whole turn of the page: every promise job queued until then has run
  // (the virtual clock moves only after such a turn handed over nothing).
  function turn() {
    return new Promise((resolve) => {
      channelWaits.push(resolve);
      channel.port2.postMessage(0);
    });
  }

  // ---- the device: WebHID, or the virtual unit's stand-in ----------------------
  let device = null;
  let generation = 0;
  let openState = 0;  // 0 not open (or opening), 1 open, -1 failed
  let sendChain = Promise.resolve();

  function matches(d) { return d && d.vendorId === VENDOR_ID && d.productId === PRODUCT_ID; }

  function onInputReport(e) {
    const payload = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
    const report = new Uint8Array(1 + payload.length);
    report[0] = e.reportId;
    report.set(payload, 1);
    push(EV.input, report);
  }

  function useDevice(d) {
    if (device === d) return;
    if (device) device.removeEventListener('inputreport', onInputReport);
    device = d;
    generation++;
    openState = d && d.opened ? 1 : 0;
    sendChain = Promise.resolve();
    if (d) {
      d.addEventListener('inputreport', onInputReport);
      $('connect').hidden = true;
    }
    push(EV.device);
  }

  const kv = {
    nextEvent: () => events.shift(),
    idle: idle,
    turn: turn,
    deviceGeneration: () => generation,
    devicePresent: (vid, pid) => !!device && (vid < 0 || (device.vendorId === vid && device.productId === pid)),
    deviceOpen() {
      const d = device;
      if (!d) return;
      if (d.opened) {
        openState = 1;
        push(EV.device);
        return;
      }
      openState = 0;
      d.open().then(() => {
        if (device === d) openState = 1;
        push(EV.device);
      }, (err) => {
        if (device === d) openState = -1;
        log('WebHID: the device could not be opened: ' + err + '\n');
        push(EV.device);
      });
    },
    deviceOpenState: () => openState,
    deviceClose() {
      const d = device;
      openState = 0;
      if (d && d.opened) d.close().catch(() => {});
    },
    deviceSend(bytes) {
      const d = device;
      if (!d) return;
      // One report after the other, in order; a report the browser refuses
      // is lost, as a failed write is on the desktop.
      sendChain = sendChain.then(() => d.sendReport(bytes[0], bytes.subarray(1))).catch(() => {});
    },
    deviceOutputReports() {
      if (!device) return 0;
      return (device.collections || []).reduce((n, c) => n + ((c.outputReports || []).length), 0);
    },
    deviceText(which) {
      if (!device) return '';
      if (which === 0) return device.productName || '';
      if (which === 1) return device.manufacturerName || '';
      return device.kvPath || '';
    },
    console: log,
    bench(figures) { window.kavrinBench = figures; },
    status: (code) => statusQueue.push(code),
    texts: showTexts,
    optionInt(name) {
      if (name === 'simulate') return simulate ? 1 : 0;
      if (name === 'batch') return batch ? 1 : 0;
      if (!params.has(name)) return 0;
      if (params.get(name) === '') return 1;  // a flag: ?simulate&virtual
      const v = parseInt(params.get(name), 10);
      return Number.isFinite(v) ? v : 0;
    },
    optionText: (name) => (params.get(name) || '').slice(0, 60),
  };

  // ---- ?simulate: a HID device and a HID object standing in for WebHID --------
  class FakeHidDevice extends EventTarget {
    constructor(name, vendor, path) {
      super();
      this.vendorId = VENDOR_ID;
      this.productId = PRODUCT_ID;
      this.productName = name;
      this.manufacturerName = vendor;
      this.kvPath = path;
      this.opened = false;
      this.collections = [{ usagePage: 0xff00, usage: 1, inputReports: [{ reportId: 0 }],
        outputReports: [{ reportId: 0 }], featureReports: [] }];
      this.gone = false;
      this.pendingOpen = null;
      this.pendingSends = [];
    }
    open() {
      if (this.gone) return Promise.reject(new DOMException('The device was disconnected.', 'NotFoundError'));
      if (this.opened) return Promise.resolve();
      return new Promise((resolve, reject) => {
        this.pendingOpen = { resolve: resolve, reject: reject };
        push(EV.simOpen);
      });
    }
    close() {
      if (this.opened) {
        this.opened = false;
        push(EV.simClose);
      }
      return Promise.resolve();
    }
    sendReport(reportId, data) {
      if (!this.opened) return Promise.reject(new DOMException('The device must be opened first.', 'InvalidStateError'));
      const payload = new Uint8Array(data.buffer ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) : data);
      const report = new Uint8Array(1 + payload.length);
      report[0] = reportId;
      report.set(payload, 1);
      return new Promise((resolve, reject) => {
        this.pendingSends.push({ resolve: resolve, reject: reject });
        push(EV.simReport, report);
      });
    }
    gone_() {
      this.gone = true;
      this.opened = false;
      if (this.pendingOpen) this.pendingOpen.reject(new DOMException('The device was disconnected.', 'NotFoundError'));
      this.pendingOpen = null;
      for (const p of this.pendingSends) p.reject(new DOMException('The device was disconnected.', 'NetworkError'));
      this.pendingSends = [];
    }
  }

  class FakeHid extends EventTarget {
    constructor() {
      super();
      this.device = null;
    }
    getDevices() { return Promise.resolve(this.device ? [this.device] : []); }
    requestDevice() { return this.getDevices(); }
    plugged(on, name, vendor, path) {
      const ev = new Event(on ? 'connect' : 'disconnect');
      if (on) {
        this.device = new FakeHidDevice(name, vendor, path);
        ev.device = this.device;
      } else {
        ev.device = this.device;
        if (this.device) this.device.gone_();
        this.device = null;
      }
      this.dispatchEvent(ev);
    }
  }

  const hid = simulate ? new FakeHid() : navigator.hid;
  if (simulate) {
    kv.simPlugged = (on, name, vendor, path) => hid.plugged(!!on, name, vendor, path);
    kv.simOpened = (ok) => {
      const d = hid.device;
      if (!d || !d.pendingOpen) return;
      const p = d.pendingOpen;
      d.pendingOpen = null;
      if (ok) {
        d.opened = true;
        p.resolve();
      } else {
        p.reject(new DOMException('The device could not be opened.', 'NetworkError'));
      }
    };
    kv.simSent = (ok) => {
      const d = hid.device;
      const p = d && d.pendingSends.shift();
      if (!p) return;
      if (ok) p.resolve(); else p.reject(new DOMException('The report was not sent.', 'NetworkError'));
    };
    kv.simInput = (bytes) => {
      const d = hid.device;
      if (!d || !d.opened) return;
      const ev = new Event('inputreport');
      ev.device = d;
      ev.reportId = bytes[0];
      ev.data = new DataView(bytes.buffer, bytes.byteOffset + 1, bytes.length - 1);
      d.dispatchEvent(ev);
    };
  }

  hid.addEventListener('connect', (e) => { if (!device && matches(e.device)) useDevice(e.device); });
  hid.addEventListener('disconnect', (e) => { if (e.device === device) useDevice(null); });

  // A unit the user allowed before is taken when it is plugged in; the
  // first one needs the browser's chooser, which needs a click.
  $('connect').addEventListener('click', () => {
    hid.requestDevice({ filters: [{ vendorId: VENDOR_ID, productId: PRODUCT_ID }] }).then((list) => {
      const d = list.find(matches);
      if (d) useDevice(d);
    }, (err) => log('WebHID: ' + err + '\n'));
  });

  // ---- what the window shows ------------------------------------------------------
  let texts = null;
  const statusQueue = [];
  let polling = false;
  let barTimer = null;

  function showTexts(t) {
    texts = t;
    document.title = t.title;
    $('title').textContent = t.title;
    $('app').hidden = false;
    $('batch').checked = batch;
    if (t.error) {
      $('instructions').textContent = t.error;
      $('instructions').className = 'error-label';
      $('status').hidden = true;
      $('bar').hidden = true;
      $('connect').hidden = true;
      setState('invalid');
      return;
    }
    $('instructions').textContent = t.instructions;
    $('status').textContent = t.status.waiting_first;
    setState('waiting');
    if (!simulate) {
      hid.getDevices().then((list) => {
        const d = list.find(matches);
        if (d) useDevice(d);
        else if (!device) $('connect').hidden = false;
      });
    }
    polling = true;
    setTimeout(poll, 100);
  }

  function startBar() {
    stopBar();
    barTimer = setInterval(() => {
      const bar = $('bar');
      bar.value = bar.value >= 1000 ? 0 : bar.value + 1;
    }, 15);
  }
  function stopBar() {
    if (barTimer !== null) clearInterval(barTimer);
    barTimer = null;
    $('bar').value = 0;
  }

  // One status code per 100 ms, as the window takes them; the first final
  // code ends the run's display.
  function poll() {
    if (!polling) return;
    const code = statusQueue.shift();
    if (code === undefined) {
      setTimeout(poll, 100);
      return;
    }
    if (code === 'usbconnect') {
      setTimeout(poll, 100);
      startBar();
      $('status').textContent = texts.status.upgrading;
      $('connect').hidden = true;
      setState('upgrading');
      return;
    }
    const final = texts.final[code];
    if (!final) {
      setTimeout(poll, 100);
      return;
    }
    stopBar();
    polling = false;
    $('status').textContent = final.status;
    setState(code);
    $('box-title').textContent = final.title;
    $('box-text').textContent = final.text;
    const box = $('box');
    box.onclose = () => {
      if (code === 'success' && batch) {
        statusQueue.length = 0;
        $('status').textContent = texts.status.waiting_next;
        setState('waiting');
        push(EV.nextRun);
        polling = true;
        setTimeout(poll, 100);
      } else {
        setState('closed-' + code);
      }
    };
    box.showModal();
  }

  $('batch').addEventListener('change', () => {
    if ($('batch').checked) params.set('batch', ''); else params.delete('batch');
    const q = params.toString().replace(/=(&|$)/g, '$1');
    location.search = q ? '?' + q : '';
  });

  // ---- the module -------------------------------------------------------------------
  window.Module = {
    kv: kv,
    print: (text) => log(text + '\n'),
    printErr: (text) => log(text + '\n'),
    onAbort: (what) => {
      log('The page stopped: ' + what + '\n');
      setState('crashed');
    },
  };
  setState('loading');
  const script = document.createElement('script');
  script.src = 'kavrin.js';
  script.onerror = () => {
    log('The module could not be loaded (kavrin.js).\n');
    setState('crashed');
  };
  document.body.appendChild(script);
})();
