// The page around the module. The module holds the upgrade window's model
// and decides everything the window decides; this script draws the model's
// view, hands it the poll timer's ticks and the user's clicks, and carries
// the device (WebHID, or with ?simulate the virtual unit inside the module).
// The module never gets called while it rests: every event is queued here
// and the module is woken to take it.
(function () {
  'use strict';

  const VENDOR_ID = 0x04d8;
  const PRODUCT_ID = 0x13a0;
  const $ = (id) => document.getElementById(id);

  function setState(state) { document.body.dataset.state = state; }

  // ---- the log panel ------------------------------------------------------
  // Each line starts with the local time it was written.
  const pad = (n, w) => String(n).padStart(w || 2, '0');
  function clockTime(d) {
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
  }
  // The page shows the last few runs, each run's lines one text node; the
  // saved log keeps every line since the page was opened (a batch of forty
  // units would otherwise grow the page by thousands of nodes).
  const RUNS_SHOWN = 3;
  const logChunks = [];
  let atLineStart = true;
  let runLines = null;  // the text node of the run being written
  function log(text) {
    let out = '';
    for (const piece of text.split(/(?<=\n)/)) {
      if (piece === '') continue;
      if (atLineStart) out += clockTime(new Date()) + ' ';
      out += piece;
      atLineStart = piece.endsWith('\n');
    }
    logChunks.push(out);
    if (!runLines) {
      const block = document.createElement('span');
      runLines = document.createTextNode('');
      block.append(runLines);
      $('log-text').append(block);
    }
    runLines.appendData(out);
  }
  // A run's result was written: the next line begins the next run's block,
  // and the oldest runs leave the page.
  function endRunInLog() {
    runLines = null;
    const blocks = $('log-text').querySelectorAll(':scope > span:not(.log-note)');
    if (blocks.length <= RUNS_SHOWN) return;
    for (const old of Array.from(blocks).slice(0, blocks.length - RUNS_SHOWN)) old.remove();
    if (!$('log-text').querySelector('.log-note')) {
      const note = document.createElement('span');
      note.className = 'log-note';
      note.textContent = 'Earlier runs are left out here; "Save log" keeps the whole log.\n';
      $('log-text').prepend(note);
    }
  }
  $('save-log').addEventListener('click', () => {
    const blob = new Blob([logChunks.join('')], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    const d = new Date();
    a.download = 'kavrin_upgrade-' + d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + '_' +
      pad(d.getHours()) + '-' + pad(d.getMinutes()) + '-' + pad(d.getSeconds()) + '.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  });

  // ---- the page's options -----------------------------------------------------
  // Read exactly: a value that is not one the option takes is said on the
  // page and in the log, and the option is left out.
  const FLAG = { on: ['', '1', 'true', 'yes', 'on'], off: ['0', 'false', 'no', 'off'] };
  const OPTIONS = {
    simulate: { kind: 'flag' },
    virtual: { kind: 'flag', simulation: true },
    bench: { kind: 'flag', simulation: true },
    batch: { kind: 'flag' },
    unplug: { kind: 'choice', values: ['erase', 'write', 'verify', 'start'], simulation: true },
    refuse: { kind: 'choice', values: ['write', 'start', 'open'], simulation: true },
    model: { kind: 'number', simulation: true, example: 'a model, such as 5047' },
    // A slow browser: each report reaches the virtual unit this many
    // milliseconds after the page sent it.
    sendlag: { kind: 'number', simulation: true, example: 'milliseconds per report, such as 70' },
    // The virtual unit's kinder readings, comma-separated (the console
    // programs take them from KAVRIN_WORLD).
    world: { kind: 'list', simulation: true, values: ['strict', 'unlock_anywhere', 'instant_restart',
      'unbounded_receiver', 'transmitter_waits', 'rate_change_in_order', 'repeating_announcement',
      'typical_flash_times', 'receiver_continues_after_overrun', 'no_latency_timer', 'unbounded_hid_input_buffer'] },
    // The read-back in 1 KiB requests, as on macOS, for a browser too slow
    // to take a 16 KiB reply before the system's HID buffer overflows.
    chunk: { kind: 'choice', values: ['1024', '16384'] },
  };
  function readOptions(search) {
    const values = {};
    const problems = [];
    for (const [name, raw] of new URLSearchParams(search)) {
      const spec = OPTIONS[name];
      if (!spec) { problems.push(`"${name}" is not an option of this page`); continue; }
      if (name in values) { problems.push(`"${name}" is given more than once; the first is used`); continue; }
      if (spec.kind === 'flag') {
        if (FLAG.on.includes(raw)) values[name] = 1;
        else if (FLAG.off.includes(raw)) values[name] = 0;
        else problems.push(`"${name}=${raw}": ${name} is on or off (no value, 1 or 0)`);
      } else if (spec.kind === 'choice') {
        if (spec.values.includes(raw)) values[name] = raw;
        else problems.push(`"${name}=${raw}": ${name} is one of ${spec.values.join(', ')}`);
      } else if (spec.kind === 'list') {
        if (raw.split(',').every((w) => spec.values.includes(w))) values[name] = raw;
        else problems.push(`"${name}=${raw}": ${name} is a comma-separated list of ${spec.values.join(', ')}`);
      } else if (/^[0-9]{1,9}$/.test(raw)) {
        values[name] = Number(raw);
      } else {
        problems.push(`"${name}=${raw}": ${name} is a whole number (${spec.example})`);
      }
    }
    for (const name of Object.keys(values)) {
      if (OPTIONS[name].simulation && !values.simulate) {
        problems.push(`"${name}" works only with the virtual unit (simulate)`);
        delete values[name];
      }
    }
    return { values, problems };
  }
  const options = readOptions(location.search);
  const simulate = !!options.values.simulate;
  if (options.problems.length) {
    for (const p of options.problems) {
      const li = document.createElement('li');
      li.textContent = p + '.';
      $('options-list').append(li);
      log('Page option ignored: ' + p + '.\n');
    }
    $('options-notice').hidden = false;
  }

  // ---- no WebHID: say so and stop -------------------------------------------
  if (!simulate && !(navigator.hid && typeof navigator.hid.requestDevice === 'function')) {
    $('unsupported').hidden = false;
    $('loading').hidden = true;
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
  const EV = { input: 1, device: 2, simReport: 3, simOpen: 4, simClose: 5, boxClosed: 6, tick: 7, again: 8,
    batch: 9, sent: 10 };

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
  let releases = 0;  // how often the page let a device go (unplugged, or another chosen)
  let openState = 0;  // 0 not open (or opening), 1 open, -1 failed
  let sendChain = Promise.resolve();
  let sendSeq = 0;  // reports handed to deviceSend
  let sentSeq = 0;  // the last of them the browser has sent or refused

  function matches(d) { return d && d.vendorId === VENDOR_ID && d.productId === PRODUCT_ID; }

  function onInputReport(e) {
    const payload = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
    const report = new Uint8Array(1 + payload.length);
    report[0] = e.reportId;
    report.set(payload, 1);
    push(EV.input, report);
  }

  // A unit the browser may use but cannot open: said once per device, with
  // what to do, until it opens.
  let openFailureTold = false;
  function showCannotOpen(on) { $('cannot-open').hidden = !on; }

  function useDevice(d) {
    if (device === d) return;
    openFailureTold = false;
    showCannotOpen(false);
    if (device) {
      device.removeEventListener('inputreport', onInputReport);
      releases++;
    }
    device = d;
    generation++;
    openState = d && d.opened ? 1 : 0;
    sendChain = Promise.resolve();
    if (d) {
      d.addEventListener('inputreport', onInputReport);
      showNoChoice(false);
    }
    showConnect();
    push(EV.device);
  }
  // The unit chosen again in the browser's list: one that could not be
  // opened is tried once more (the module offers it again as a new device).
  function chooseAgain(d) {
    if (device !== d) { useDevice(d); return; }
    if (openState !== -1) return;
    openFailureTold = false;
    showCannotOpen(false);
    openState = 0;
    generation++;
    push(EV.device);
  }

  const kv = {
    nextEvent: () => events.shift(),
    idle: idle,
    turn: turn,
    deviceGeneration: () => generation,
    deviceReleases: () => releases,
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
        if (device === d) {
          openState = 1;
          openFailureTold = false;
          showCannotOpen(false);
        }
        push(EV.device);
      }, (err) => {
        if (device === d) {
          openState = -1;
          if (!openFailureTold) {
            openFailureTold = true;
            log('WebHID: the device could not be opened: ' + err + '\n');
          }
          showCannotOpen(true);
        }
        push(EV.device);
      });
    },
    deviceOpenState: () => openState,
    deviceClose() {
      const d = device;
      openState = 0;
      if (d && d.opened) d.close().catch(() => {});
    },
    // Returns the report's number; once the browser has sent it (or refused
    // it), deviceSent() reaches that number and the module is told.
    deviceSend(bytes) {
      const d = device;
      const seq = ++sendSeq;
      if (!d) {
        sentSeq = seq;
        return seq;
      }
      // One report after the other, in order; a report the browser refuses
      // is lost, as a failed write is on the desktop.
      sendChain = sendChain.then(() => d.sendReport(bytes[0], bytes.subarray(1))).catch((err) => {
        if (device === d) log('WebHID: a report was not sent: ' + err + '\n');
      }).then(() => {
        sentSeq = Math.max(sentSeq, seq);
        push(EV.sent);
      });
      return seq;
    },
    deviceSent: () => sentSeq,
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
    longestStretch(ms, fiberMs) { window.kavrinLongestStretch = { ms: ms, fiberMs: fiberMs }; },
    simClock(seconds) { window.kavrinSimTime = seconds; },
    // Whether the page may still hand over an event by itself: one is
    // queued, the poll timer is armed, or a real device may send reports
    // (the virtual unit sends only from the module's own fibers).
    pending: () => events.length > 0 || pollTimer !== null || (!simulate && device !== null),
    view: draw,
    armPoll: armPoll,
    cancelPoll: cancelPoll,
    optionInt(name) {
      const v = options.values[name];
      if (v === undefined) return 0;
      return typeof v === 'number' ? v : 1;
    },
    optionText: (name) => (typeof options.values[name] === 'string' ? options.values[name] : ''),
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
  hid.addEventListener('disconnect', (e) => {
    if (e.device !== device) return;
    log('WebHID: the browser reports the unit disconnected.\n');
    useDevice(null);
  });

  // A unit the user allowed before is taken when it is plugged in; the
  // first one needs the browser's chooser, which needs a click. The button
  // is there whenever the page holds no unit and no run goes on (the
  // status line tells to click it), once the browser has said which units
  // it allows already.
  let devicesKnown = false;
  function showConnect() {
    const wanted = !simulate && devicesKnown && !device && !!shown && !shown.error && shown.state !== 'upgrading';
    $('connect').hidden = !wanted;
  }
  function showNoChoice(on) { $('no-choice').hidden = !on; }
  $('connect').addEventListener('click', () => {
    showNoChoice(false);
    hid.requestDevice({ filters: [{ vendorId: VENDOR_ID, productId: PRODUCT_ID }] }).then((list) => {
      const d = list.find(matches);
      if (d) {
        chooseAgain(d);
      } else {
        log('WebHID: no unit was chosen.\n');
        showNoChoice(true);
      }
    }, (err) => {
      log('WebHID: ' + err + '\n');
      showNoChoice(true);
    });
  });

  // ---- the poll timer -----------------------------------------------------------
  // The model asks for one tick at a time; in a hidden tab a dedicated
  // worker's timer races the slowed page timer, as for the module's rests.
  let pollTimer = null;
  let pollId = 0;
  function armPoll(ms) {
    cancelPoll();
    const id = ++pollId;
    const fire = () => {
      if (id !== pollId || pollTimer === null) return;
      cancelPoll();
      push(EV.tick);
    };
    pollTimer = setTimeout(fire, ms);
    if (document.hidden && timerWorker) {
      const wid = ++workerSeq;
      workerWaits.set(wid, fire);
      timerWorker.postMessage({ id: wid, ms: ms });
    }
  }
  function cancelPoll() {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  // ---- what the model says ---------------------------------------------------------
  let shown = null;  // the last view drawn
  let runs = 0;

  function firstView(v) {
    $('loading').hidden = true;
    $('app').hidden = false;
    $('title').textContent = v.title;
    if (v.error) {
      $('sentence').textContent = v.error;
      $('sentence').className = 'error-label';
      $('steps-block').hidden = true;
      $('status').hidden = true;
      $('bar').hidden = true;
      $('phase').hidden = true;
      $('connect').hidden = true;
      $('batch').closest('label').hidden = true;
      return;
    }
    $('sentence').textContent = v.sentence;
    for (const step of v.steps) {
      const li = document.createElement('li');
      li.textContent = step;
      $('steps').append(li);
    }
    if (!simulate) {
      hid.getDevices().then((list) => {
        devicesKnown = true;
        const d = list.find(matches);
        if (d) useDevice(d);
        else showConnect();
      });
    }
  }

  function setText(id, text) {
    if ($(id).textContent !== text) $(id).textContent = text;
  }

  function draw(v) {
    if (!shown) firstView(v);
    const before = shown;
    shown = v;
    document.title = v.tabTitle;
    $('title').textContent = v.title;
    if (v.error) { setState('invalid'); return; }
    $('status').textContent = v.status;
    const running = v.state === 'upgrading';
    $('bar').value = v.progress.percent;
    $('bar').setAttribute('aria-valuetext', v.progress.phase ? `${v.progress.phase}, ${v.progress.percent} %` : '');
    $('phase').textContent = running && v.progress.phase ? `${v.progress.phase}... ${v.progress.percent} %` : '';
    if (running) showCannotOpen(false);
    showConnect();
    setText('hint', v.hint || '');
    $('hint').hidden = !v.hint;
    setText('wait', running ? v.wait || '' : '');
    const failed = v.state === 'final' && v.code !== 'success';
    $('window').classList.toggle('failed', failed);
    $('batch').checked = v.batchWanted;
    $('batch').disabled = !v.batchEnabled;
    $('again').textContent = v.again;
    $('again').hidden = !v.again;
    if (v.state === 'final' && (!before || before.code !== v.code)) {
      runs++;
      log(`Result of run ${runs}: ${v.code} (${v.status})\n`);
      endRunInLog();
    }
    const box = $('box');
    if (v.box.open) {
      $('box-title').textContent = v.box.title;
      $('box-text').textContent = v.box.text;
      $('box-detail').textContent = v.box.detail || '';
      $('box-detail').hidden = !v.box.detail;
      box.classList.toggle('failed', failed);
      if (!box.open) box.showModal();
    } else if (box.open) {
      box.close();
    }
    if (v.state === 'final') setState(v.box.open ? v.code : 'closed-' + v.code);
    else setState(v.state);
  }

  // A closed box leaves the focus on the status line, not on a button: a
  // second Enter (or a key held down) must not start a run, which takes a
  // deliberate click. (The dialog would give the focus back to the button
  // that had it before the box opened.)
  $('box').addEventListener('close', () => {
    $('status').focus();
    if (shown && shown.box.open) push(EV.boxClosed);
  });
  $('again').addEventListener('click', () => push(EV.again));
  $('batch').addEventListener('change', () => push(EV.batch, new Uint8Array([$('batch').checked ? 1 : 0])));

  // Leaving the page in the middle of a run leaves the unit in its
  // bootloader: the browser asks first.
  window.addEventListener('beforeunload', (e) => {
    if (shown && shown.state === 'upgrading') {
      e.preventDefault();
      e.returnValue = '';
    }
  });

  // ---- the module -------------------------------------------------------------------
  window.Module = {
    kv: kv,
    print: (text) => log(text + '\n'),
    printErr: (text) => {
      log(text + '\n');
      console.error(text);
    },
    onAbort: (what) => {
      log('The page stopped: ' + what + '\n');
      crashed();
    },
  };
  function crashed() {
    $('loading').hidden = true;
    $('crashed').hidden = false;
    setState('crashed');
  }
  $('reload').addEventListener('click', () => location.reload());
  setState('loading');
  // The module's code is fetched beside its script, not after it (on a
  // slow link one after the other doubles the wait), and a failed fetch
  // stops the page as a failed script does.
  const wasm = fetch('kavrin.wasm', { credentials: 'same-origin' }).then((response) => {
    if (!response.ok) throw new Error('HTTP status ' + response.status);
    return response;
  });
  wasm.catch(() => {});  // said once the module asks for it
  function compile(response, imports) {
    const whole = () => response.arrayBuffer().then((bytes) => WebAssembly.instantiate(bytes, imports));
    if (typeof WebAssembly.instantiateStreaming !== 'function') return whole();
    const copy = response.clone();
    return WebAssembly.instantiateStreaming(copy, imports).catch(whole);
  }
  window.Module.instantiateWasm = (imports, receive) => {
    wasm.then((response) => compile(response, imports)).then((result) => receive(result.instance), (err) => {
      log('The module could not be loaded (kavrin.wasm): ' + err + '\n');
      crashed();
    });
    return {};
  };
  const script = document.createElement('script');
  script.src = 'kavrin.js';
  script.onerror = () => {
    log('The module could not be loaded (kavrin.js).\n');
    crashed();
  };
  document.body.appendChild(script);

  // Kept for a reload without a connection (a technician in a basement):
  // the service worker serves the page's files from its cache when the
  // network cannot.
  if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(() => {});
})();
